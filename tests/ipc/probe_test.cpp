// The command-line probe reads one text of every variant and sub-variant, and the fuzz
// corpus holds a seed of each.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "ipc/samples.hpp"
#include "support/command.hpp"
#include "support/temp_dir.hpp"

namespace lumavane::ipc {
namespace {

namespace fs = std::filesystem;

const fs::path kProbe = fs::path(LUMAVANE_BINARY_DIR) / "tests" / "ipc_probe";
const fs::path kCorpus = fs::path(LUMAVANE_SOURCE_DIR) / "fuzz" / "corpus" / "ipc_data";

// The probe's output and exit status for the text in `file`.
std::pair<std::string, int> probe(const fs::path& file) {
    auto r = test::run_shell(kProbe.string() + " '" + file.string() + "'");
    return {r.out, r.status};
}

// A private directory for the probe's input, removed with the fixture.
class ProbeTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(scratch_.path().empty()); }
    test::TempDir scratch_{"ipc_probe_test"};
    const fs::path& dir_ = scratch_.path();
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
