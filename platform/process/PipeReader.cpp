#include "platform/process/PipeReader.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <vector>

namespace velora::process {

PipeReader::PipeReader(UniqueFd readEnd, ChunkHandler onChunk)
    : state_(std::make_shared<State>(State{std::move(readEnd), UniqueFd(::eventfd(0, EFD_CLOEXEC)), std::move(onChunk)})) {
    if (!state_->wake) throw std::system_error(errno, std::generic_category(), "eventfd");
    thread_ = std::thread(&PipeReader::run, state_);
}

PipeReader::~PipeReader() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(state_->wake.get(), &one, sizeof one);
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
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
        if (entries[1].revents != 0) return;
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
