// Figures of the notices: the announcement HTML passes on a typical announcement and on hostile
// bodies of 64, 128 and 256 KiB (the time per byte stays flat when the passes are linear), and the
// decoding of the largest client-information document.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "VeloraClient/notices/AnnouncementHTML.h"
#include "VeloraClient/notices/ClientBulletin.h"

namespace {

using namespace velora;

std::string repeated(std::string_view piece, std::size_t bytes) {
    std::string text;
    while (text.size() + piece.size() <= bytes) text += piece;
    return text;
}

// The hostile shapes: unclosed image tags, bare "<", unclosed styles, unclosed scripts after one
// ">", and nested scripts and styles that never close.
std::string hostile(int shape, std::size_t bytes) {
    switch (shape) {
        case 0:
            return repeated("<img ", bytes);
        case 1:
            return repeated("<", bytes);
        case 2:
            return repeated("<style>", bytes);
        case 3:
            return ">" + repeated("<script", bytes - 1);
        default:
            return repeated("<script><style><img alt='😀'", bytes) + ">";
    }
}

const char* shapeName(int shape) {
    static const char* names[] = {"unclosed-img", "lone-lt", "unclosed-style", "unclosed-script", "nested"};
    return names[shape];
}

void BM_AnnouncementPasses(benchmark::State& state) {
    const int shape = static_cast<int>(state.range(0));
    const auto bytes = static_cast<std::size_t>(state.range(1)) * 1024;
    const std::string body = hostile(shape, bytes);
    for (auto _ : state) {
        benchmark::DoNotOptimize(AnnouncementHTML::document(body));
        benchmark::DoNotOptimize(AnnouncementHTML::plainText(body));
    }
    state.SetLabel(std::string(shapeName(shape)) + ", goal <= 20 ms at 256 KiB");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_AnnouncementPasses)->ArgsProduct({{0, 1, 2, 3, 4}, {64, 128, 256}})->Unit(benchmark::kMillisecond);

void BM_AnnouncementTypical(benchmark::State& state) {
    std::string body;
    for (int i = 0; i < 20; ++i) {
        body += "<h3>公告 " + std::to_string(i) +
                "</h3><p>服务升级 <b>完成</b>，<a href=\"https://example.com/n\">详情</a>"
                "<img alt=\"🎉\" src=\"https://example.com/e.png\"><br></p>";
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(AnnouncementHTML::document(body));
        benchmark::DoNotOptimize(AnnouncementHTML::plainText(body));
    }
    state.SetLabel(std::to_string(body.size()) + " bytes");
}
BENCHMARK(BM_AnnouncementTypical)->Unit(benchmark::kMicrosecond);

void BM_ClientBulletinDecode(benchmark::State& state) {
    const std::string note = repeated("新", 20'000 * 3);
    const std::string document =
        R"({"schema_version":1,"update":{"version":"2.0.0","minimum_macos":"12.0",)"
        R"("downloads":{"x86_64":"https://dl.example/x.dmg","arm64":"https://dl.example/a.dmg"},)"
        R"("notes":{"zh":")" +
        note + R"(","en":")" + std::string(20'000, 'e') + R"("}}})";
    for (auto _ : state) benchmark::DoNotOptimize(ClientBulletin::decode(document));
    state.SetLabel(std::to_string(document.size()) + " bytes, notes of 20,000 characters");
}
BENCHMARK(BM_ClientBulletinDecode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
