// The walk lists folders ahead on helper threads; what it finds, and in which
// order, must be what a plain depth-first walk in byte order finds.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "quorrin/size_stage.h"
#include "quorrin/state.h"
#include "support/fixture.h"
#include "unit/search_support.h"

namespace {

namespace fs = std::filesystem;

// Depth first, names in byte order, hidden names and links left out, an
// unlistable folder contributing nothing: the candidates in walk order.
void ReferenceWalk(const fs::path& dir, std::vector<std::string>& out) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) entries.push_back(*it);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  for (const auto& e : entries) {
    if (e.path().filename().string()[0] == '.') continue;
    if (e.is_symlink()) continue;
    if (e.is_directory()) {
      ReferenceWalk(e.path(), out);
    } else if (e.is_regular_file() && e.file_size() > 0) {
      out.push_back(e.path().string());
    }
  }
}

TEST(ParallelWalk, ManyFoldersInPlainWalkOrder) {
  qtest::InitOnce();
  qtest::TempTree t;
  // Wide and deep enough that the walk lists far ahead, with folders it cannot
  // list, folders reached twice, hidden folders and links among them.
  for (int a = 0; a < 30; ++a) {
    std::string top = "w/" + std::string(1, static_cast<char>(a < 15 ? 'A' + a : 'a' + a)) + std::to_string(a);
    for (int b = 0; b < 4; ++b) {
      std::string sub = top + "/s" + std::to_string(b);
      t.File(sub + "/f" + std::to_string(a * 10 + b), std::string(1 + (a + b) % 5, 'x'));
      if (b == 2) t.File(sub + "/deeper/g", "yy");
    }
    t.File(top + "/z.txt", "zzz");
    t.File(top + "/.hidden/h", "hh");
  }
  ::chmod(t.Path("w/C2/s1").c_str(), 0);
  ::chmod(t.Path("w/q16/s3/deeper").c_str(), 0);
  fs::create_directory_symlink(t.Path("w/D3"), t.Path("w/D3/s0/loop"));
  fs::create_symlink(t.Path("w/E4/z.txt"), t.Path("w/E4/zlink"));

  std::vector<std::string> want;
  {
    qtest::WithoutPermissionOverride noOverride;
    ReferenceWalk(t.Path("w"), want);
  }
  ASSERT_GT(want.size(), 150u);

  for (int round = 0; round < 3; ++round) {
    quorrin::SizeStageResult r;
    {
      qtest::WithoutPermissionOverride noOverride;
      quorrin::Reset();
      r = quorrin::StageSize({t.Path("w")}, {}, false, -1, -1);
    }
    // Each size list keeps walk order; merged by position in the reference
    // walk, the lists give the reference walk back.
    std::vector<std::string> got;
    for (const auto& [size, paths] : r.duplicateSizeData) {
      for (size_t i = 1; i < paths.size(); ++i) {
        auto before = std::find(want.begin(), want.end(), paths[i - 1]);
        auto after = std::find(want.begin(), want.end(), paths[i]);
        EXPECT_LT(before, after) << paths[i];
      }
      got.insert(got.end(), paths.begin(), paths.end());
    }
    std::vector<std::string> sortedWant = want;
    std::sort(got.begin(), got.end());
    std::sort(sortedWant.begin(), sortedWant.end());
    EXPECT_EQ(got, sortedWant);
    quorrin::SearchStatus s = quorrin::Status();
    EXPECT_EQ(s.TotalCount, static_cast<int64_t>(want.size()));
    // The last candidate met is the last of the reference walk: no non-candidate
    // was met, so Location stays empty.
    EXPECT_EQ(s.Location, "");
  }
}

}  // namespace
