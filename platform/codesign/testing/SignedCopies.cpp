/*
 * Builds the test files from one signed program: the source is read into memory once and each
 * written copy is derived from those bytes. The folder must already exist, since opening an output
 * stream does not create it.
 */
#include "platform/codesign/testing/SignedCopies.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "platform/codesign/CodeDirectoryTrailer.h"

namespace velora::testing {

namespace fs = std::filesystem;

Bytes SignedCopies::readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void SignedCopies::writeFile(const fs::path& path, ByteView bytes, fs::perms mode) {
    {
        // The inner block closes the stream before the mode is set; Linux refuses to run a program
        // still open for writing.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out) throw std::runtime_error("cannot write " + path.string());
    }
    fs::permissions(path, mode);
}

SignedCopies::SignedCopies(const fs::path& signedSource, const fs::path& folder)
    : original_(readFile(signedSource)),
      signed_(folder / "signed"),
      tampered_(folder / "tampered"),
      unsigned_(folder / "unsigned"),
      missing_(folder / "missing") {
    // At least 4096 bytes keeps index 1000 below in range. The unsigned copy is simply the source
    // less one trailer length, so the source must be signed.
    if (original_.size() < 4096) throw std::runtime_error("not a signed program: " + signedSource.string());
    const fs::perms mode = fs::status(signedSource).permissions();
    writeFile(signed_, original_, mode);

    Bytes tampered = original_;
    tampered[1000] ^= 0x01;  // inside the program, before the trailer
    writeFile(tampered_, tampered, mode);

    writeFile(unsigned_, ByteView(original_).first(original_.size() - codesign::CodeDirectoryTrailer::length), mode);
}

}  // namespace velora::testing
