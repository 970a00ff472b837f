#include "platform/process/PipeReader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <vector>

namespace velora::process {

PipeReader::PipeReader(UniqueFd readEnd, ChunkHandler onChunk) : state_(std::make_shared<State>()) {
    state_->readEnd = std::move(readEnd);
    state_->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC));
    state_->onChunk = std::move(onChunk);
    if (!state_->wake) throw std::system_error(errno, std::generic_category(), "eventfd");
    thread_ = std::thread(&PipeReader::run, state_);
}

void PipeReader::drainAndStop() {
    state_->draining = true;
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(state_->wake.get(), &one, sizeof one);
}

PipeReader::~PipeReader() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(state_->wake.get(), &one, sizeof one);
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

void PipeReader::drain(State& state, std::vector<std::uint8_t>& buffer) {
    ::fcntl(state.readEnd.get(), F_SETFL, ::fcntl(state.readEnd.get(), F_GETFL) | O_NONBLOCK);
    for (;;) {
        ssize_t count = ::read(state.readEnd.get(), buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        state.onChunk(ByteView(buffer.data(), static_cast<std::size_t>(count)));
    }
    state.onChunk(ByteView());
}

void PipeReader::run(std::shared_ptr<State> state) {
    std::vector<std::uint8_t> buffer(chunkSize);
    for (;;) {
        pollfd entries[2] = {{state->readEnd.get(), POLLIN, 0}, {state->wake.get(), POLLIN, 0}};
        int ready = ::poll(entries, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (entries[1].revents != 0) {
            if (state->draining) drain(*state, buffer);
            return;
        }
        ssize_t count = ::read(state->readEnd.get(), buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            count = 0;  // a broken pipe ends the reading like end of file
        }
        state->onChunk(ByteView(buffer.data(), static_cast<std::size_t>(count)));
        if (count == 0) return;
    }
}

}  // namespace velora::process
