// The command-line probe reads one text of every variant and sub-variant, and the fuzz
// corpus holds a seed of each.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "ipc/samples.hpp"

namespace lumavane::ipc {
namespace {

namespace fs = std::filesystem;

const fs::path kProbe = fs::path(LUMAVANE_BINARY_DIR) / "tests" / "ipc_probe";
const fs::path kCorpus = fs::path(LUMAVANE_SOURCE_DIR) / "fuzz" / "corpus" / "ipc_data";

// The probe's output and exit status for the text in `file`.
std::pair<std::string, int> probe(const fs::path& file) {
    std::string command = kProbe.string() + " '" + file.string() + "'";
    FILE* p = popen(command.c_str(), "r");
    if (!p) return {"", -1};
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    int status = pclose(p);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// A private directory for the probe's input, removed with the fixture.
class ProbeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ipc_probe_test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
};

TEST_F(ProbeTest, ReadsEveryVariantAndSubVariant) {
    ASSERT_TRUE(fs::exists(kProbe)) << "build the ipc_probe target first";
    for (const auto& [path, message] : testing::one_per_variant()) {
        const std::string text = write_data(message);
        const fs::path file = dir_ / "message.json";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        auto [out, status] = probe(file);
        EXPECT_EQ(status, 0) << path << ": " << out;
        EXPECT_EQ(out, text + "\n") << path;
    }
    // and reports a rejected text with its place
    const fs::path bad = dir_ / "bad.json";
    std::ofstream(bad, std::ios::binary | std::ios::trunc)
        << R"({"t":"FS","c":{"t":"CancelWrite"}})";
    auto [out, status] = probe(bad);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, "missing field `c` at line 1 column 33\n");
}

TEST_F(ProbeTest, CorpusSeedsEveryVariantPath) {
    std::set<std::string> seeded;
    for (const auto& entry : fs::directory_iterator(kCorpus)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        if (auto r = read_data(text)) seeded.insert(testing::variant_path(*r));
    }
    for (const auto& [path, message] : testing::one_per_variant())
        EXPECT_TRUE(seeded.count(path)) << "no seed for " << path;
}

}  // namespace
}  // namespace lumavane::ipc
