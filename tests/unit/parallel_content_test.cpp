// The read-ahead pool and the end-block filter change how fast the content stage
// reads, never what it publishes: these tests run the same search with one and
// with several hashing threads, with the end-block filter on and off, and compare
// everything a user or the page can see, byte for byte.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "quorrin/content_stage.h"
#include "quorrin/format.h"
#include "quorrin/hash_pool.h"
#include "quorrin/json.h"
#include "quorrin/results.h"
#include "quorrin/search.h"
#include "quorrin/state.h"
#include "support/fixture.h"
#include "unit/search_support.h"

namespace {

namespace fs = std::filesystem;

std::string Bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::string Flip(std::string s, size_t at) {
  s[at] = static_cast<char>(s[at] ^ 0x5a);
  return s;
}

// Large lists (read first block, then whole), lists at the block boundaries,
// many tiny lists (batched, beyond the read-ahead window), unreadable files in
// each kind of list.
struct MixedTree {
  qtest::TempTree t;
  std::string root;
  MixedTree() {
    const std::string x = Bytes(100000, 1);
    t.File("s/big/a1", x);
    t.File("s/big/a2", x);
    t.File("s/big/c", Flip(x, 0));        // another first block
    t.File("s/big/d1", Flip(x, 99999));   // same first block, another tail
    t.File("s/big/d2", Flip(x, 99999));
    t.File("s/big/e", Flip(x, 99998));    // same first block, its own last block
    t.File("s/big/f", Flip(x, 5000));     // same end blocks, another middle
    t.File("s/big/g", x);                 // a copy that cannot be opened
    for (int i = 0; i < 5; ++i) t.File("s/mid/m" + std::to_string(i), Bytes(20000, 100 + i));
    t.File("s/mid/locked", Bytes(20000, 200));
    const std::string z = Bytes(30000, 7);  // one class of equal files
    for (const char* n : {"s/tri/1", "s/tri/2", "s/tri/3"}) t.File(n, z);
    t.File("s/tri/4", Flip(z, 29999));
    const std::string y = Bytes(17000, 2);
    t.File("s/m17/p", y);
    t.File("s/m17/q", y);
    const std::string w = Bytes(static_cast<size_t>(quorrin::kWholeReadBytes), 3);
    t.File("s/edge/w1", w);
    t.File("s/edge/w2", w);
    t.File("s/edge/w3", Flip(w, w.size() - 1));
    const std::string v = Bytes(static_cast<size_t>(quorrin::kWholeReadBytes) + 1, 4);
    t.File("s/edge/v1", v);
    t.File("s/edge/v2", v);
    t.File("s/edge/v3", Flip(v, static_cast<size_t>(quorrin::kEndBlockBytes)));
    t.File("s/edge/v4", Flip(v, static_cast<size_t>(quorrin::kEndBlockBytes) - 1));
    for (int i = 0; i < 40; ++i) t.File("s/k4/f" + std::to_string(i), Bytes(4096, 300 + i % 30));
    // 700 tiny files over 35 sizes, few contents per size: many small groups.
    for (int i = 0; i < 700; ++i) {
      size_t size = 1 + static_cast<size_t>(i % 35);
      std::string content(size, 'a');
      for (size_t b = 0; b < size; ++b) content[b] = ((i / 35) % 3 >> (b % 2)) & 1 ? 'b' : 'a';
      t.File("s/tiny/d" + std::to_string(i % 7) + "/t" + std::to_string(i), content);
    }
    t.File("s/ten/1", "0123456789");
    t.File("s/ten/2", "0123456789");
    t.File("s/ten/3", "0123456789");
    for (const char* p : {"s/big/g", "s/mid/locked", "s/tiny/d3/t3", "s/ten/2"}) ::chmod(t.Path(p).c_str(), 0);
    root = t.Path("s");
  }
};

// Everything a search leaves to be seen, times aside.
struct Seen {
  std::string resultFile, report, errors, status;
  std::vector<quorrin::StatusPublication> published;
  std::vector<std::string> lines;
};

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// A whole run; with stopAt > 0 a stop request is posted right after that
// publication, so the stop lands before the same file in every run.
Seen RunSearch(const std::string& root, quorrin::HashOptions options, int stopAt = 0) {
  Seen seen;
  int published = 0;
  quorrin::SetPublicationObserver([&](const quorrin::StatusPublication& p) {
    seen.published.push_back(p);
    if (++published == stopAt) {
      EXPECT_TRUE(quorrin::Stop());
    }
  });
  {
    qtest::CapturedLines lines;
    qtest::WithoutPermissionOverride noOverride;
    quorrin::Search({root}, {}, false, -1, -1, options);
    seen.lines = lines.Lines();
  }
  quorrin::SetPublicationObserver(nullptr);
  quorrin::SearchStatus s = quorrin::Status();
  seen.resultFile = qtest::ReadFile(quorrin::ResultPath("search_data_sorted"));
  seen.report = Replace(Replace(qtest::ReadFile(quorrin::ResultPath("search_data_html")), quorrin::FormatReportTime(s.Start),
                                "START"),
                        quorrin::FormatReportTime(s.End), "END");
  seen.errors = quorrin::ErrorsJson();
  s.Start = s.End = quorrin::Time{};
  seen.status = quorrin::ToJson(s);
  return seen;
}

void ExpectSame(const Seen& want, const Seen& got, const std::string& what) {
  EXPECT_EQ(want.resultFile, got.resultFile) << what;
  EXPECT_EQ(want.report, got.report) << what;
  EXPECT_EQ(want.errors, got.errors) << what;
  EXPECT_EQ(want.status, got.status) << what;
  EXPECT_EQ(want.lines, got.lines) << what;
  ASSERT_EQ(want.published.size(), got.published.size()) << what;
  for (size_t i = 0; i < want.published.size(); ++i)
    ASSERT_EQ(want.published[i], got.published[i]) << what << ", publication " << i;
}

using qtest::OwnTempDir;

TEST(ParallelContent, SameOutcomeForAnyWorkerCountAndFilter) {
  qtest::InitOnce();
  qtest::TempTree dir;
  OwnTempDir own(dir.root().string());
  MixedTree tree;
  for (int stopAt : {0, 1, 9, 400}) {
    const Seen reference = RunSearch(tree.root, {1, false}, stopAt);
    // The reference itself is what the fixture promises.
    ASSERT_FALSE(reference.published.empty());
    if (stopAt > 0) {
      EXPECT_EQ(reference.lines.back(), "Stop request received.");
      EXPECT_EQ(reference.published.size(), static_cast<size_t>(stopAt));
    } else {
      EXPECT_EQ(reference.lines.size(), 1u);
      EXPECT_NE(reference.resultFile.find("\"Size\":100000"), std::string::npos);
      EXPECT_NE(reference.errors.find("open " + tree.t.Path("s/big/g") + ": permission denied"), std::string::npos);
    }
    for (quorrin::HashOptions o : {quorrin::HashOptions{1, true}, quorrin::HashOptions{2, true},
                                   quorrin::HashOptions{4, true}, quorrin::HashOptions{4, false},
                                   quorrin::HashOptions{3, true}, quorrin::HashOptions{2, true, false}}) {
      ExpectSame(reference, RunSearch(tree.root, o, stopAt),
                 "workers " + std::to_string(o.workers) + ", end-block filter " + (o.endBlockFilter ? "on" : "off") +
                     ", compare copies " + (o.compareCopies ? "on" : "off") + ", stop at " + std::to_string(stopAt));
    }
  }
}

// The groups that the filter must still find, and those it must not make.
TEST(ParallelContent, GroupsOfTheLargeLists) {
  qtest::InitOnce();
  qtest::TempTree dir;
  OwnTempDir own(dir.root().string());
  MixedTree tree;
  Seen seen = RunSearch(tree.root, {2, true});
  auto P = [&](const char* rel) {
    std::string out;
    quorrin::AppendJsonString(out, tree.t.Path(rel));
    return out;
  };
  for (std::string group : {"[" + P("s/big/a1") + "," + P("s/big/a2") + "],\"Size\":100000",
                            "[" + P("s/big/d1") + "," + P("s/big/d2") + "],\"Size\":100000",
                            "[" + P("s/m17/p") + "," + P("s/m17/q") + "],\"Size\":17000",
                            "[" + P("s/tri/1") + "," + P("s/tri/2") + "," + P("s/tri/3") + "],\"Size\":30000",
                            "[" + P("s/edge/w1") + "," + P("s/edge/w2") + "],\"Size\":16384",
                            "[" + P("s/edge/v1") + "," + P("s/edge/v2") + "],\"Size\":16385",
                            "[" + P("s/ten/1") + "," + P("s/ten/3") + "],\"Size\":10"}) {
    EXPECT_NE(seen.resultFile.find(group), std::string::npos) << group;
  }
  for (const char* alone : {"s/big/c", "s/big/e", "s/big/f", "s/edge/w3", "s/edge/v3", "s/edge/v4", "s/tri/4"})
    EXPECT_EQ(seen.resultFile.find(P(alone)), std::string::npos) << alone;
}

// Read and write errors in lists of every kind give the texts sha1key gives.
TEST(ParallelContent, ErrorsInEveryKindOfList) {
  qtest::InitOnce();
  qtest::TempTree t;
  std::string fifo = t.Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string folder = t.Dir("folder");
  const std::string missing = t.Path("missing");
  const std::string big = Bytes(50000, 9);
  const std::string a = t.File("a", big), b = t.File("b", big), c = t.File("c", "hello"), d = t.File("d", "hello");
  quorrin::SizeMap lists = {{5, {c, "/proc/self/mem", missing, d, fifo, folder}},
                            {50000, {a, folder, "/proc/self/mem", fifo, b, missing}}};
  std::vector<std::string> prints;
  for (quorrin::HashOptions o : {quorrin::HashOptions{1, false}, quorrin::HashOptions{4, true}}) {
    quorrin::Reset();
    qtest::CapturedLines lines;
    std::vector<quorrin::StatusPublication> published;
    quorrin::SetPublicationObserver([&](const quorrin::StatusPublication& p) { published.push_back(p); });
    { auto held = quorrin::StageBinary(lists, 10, o); }
    quorrin::SetPublicationObserver(nullptr);
    quorrin::ErrorMap want;
    for (const std::string& p : {missing}) want[p] = quorrin::sha1key(p).error;
    for (const std::string& p : {fifo, folder, std::string("/proc/self/mem")}) want[p] = quorrin::sha1key(p).error;
    EXPECT_EQ(want[missing], "open " + missing + ": no such file or directory");
    EXPECT_EQ(want["/proc/self/mem"], "read /proc/self/mem: input/output error");
    std::lock_guard<std::mutex> lock(quorrin::Engine().recordLock);
    const quorrin::FilesInfo& r = quorrin::Engine().duplicateBinaryData;
    EXPECT_EQ(*r.ErrorFiles, want);
    ASSERT_EQ(r.Files->size(), 2u);
    std::string print = quorrin::ToJson(r);
    for (const auto& p : published) print += "|" + std::to_string(p.Count) + " " + p.Location + " " + quorrin::FormatFloat(p.Percentage);
    prints.push_back(print);
    EXPECT_EQ(published.size(), 4u);
  }
  EXPECT_EQ(prints[0], prints[1]);
}

// The pool on its own: what each file of a list turns out to be, and which
// files share a key (exactly those with equal SHA-1 digests).
TEST(ParallelContent, PoolSortsFilesByTheirEndBlocksAndBytes) {
  qtest::TempTree t;
  const std::string x = Bytes(70000, 5);
  std::vector<std::string> paths = {t.File("x1", x),          t.File("other", Bytes(70000, 6)), t.File("x2", x),
                                    t.File("tail", Flip(x, 69999)), t.Path("gone"),          t.File("head", Flip(x, 10)),
                                    t.File("middle", Flip(x, 30000)), t.File("x3", x)};
  const std::string y = Bytes(40000, 8);
  std::vector<std::string> copies = {t.File("y1", y), t.File("y2", y)};  // one class: no digest needed
  std::vector<std::string> small = {t.File("s1", "abc"), t.File("s2", "abd")};
  using K = quorrin::FileOutcome::Kind;
  for (quorrin::HashOptions o : {quorrin::HashOptions{1, true}, quorrin::HashOptions{3, true},
                                 quorrin::HashOptions{2, false}, quorrin::HashOptions{2, true, false}}) {
    const std::string what = std::to_string(o.workers) + (o.endBlockFilter ? " filter" : "") + (o.compareCopies ? " compare" : "");
    quorrin::HashPool pool({{70000, &paths}, {40000, &copies}, {3, &small}}, o);
    std::vector<K> kinds;
    std::vector<quorrin::Sha1Digest> keys;
    for (size_t i = 0; i < paths.size(); ++i) {
      kinds.push_back(pool.Take(0, i).kind);
      keys.push_back(pool.Take(0, i).digest);
    }
    pool.Release(0);
    if (o.endBlockFilter) {
      EXPECT_EQ(kinds, (std::vector<K>{K::Digest, K::Unique, K::Digest, K::Unique, K::Error, K::Unique, K::Digest,
                                       K::Digest}))
          << what;
    } else {
      EXPECT_EQ(kinds, (std::vector<K>{K::Digest, K::Digest, K::Digest, K::Digest, K::Error, K::Digest, K::Digest,
                                       K::Digest}))
          << what;
    }
    for (size_t i = 0; i < paths.size(); ++i) {
      for (size_t j = 0; j < paths.size(); ++j) {
        if (kinds[i] != K::Digest || kinds[j] != K::Digest) continue;
        EXPECT_EQ(keys[i] == keys[j], quorrin::sha1key(paths[i]).digest == quorrin::sha1key(paths[j]).digest)
            << what << ": " << paths[i] << " " << paths[j];
      }
    }
    EXPECT_EQ(pool.Take(1, 0).kind, K::Digest);
    EXPECT_EQ(pool.Take(1, 1).kind, K::Digest);
    EXPECT_EQ(pool.Take(1, 0).digest, pool.Take(1, 1).digest);
    pool.Release(1);
    // Small files are digested whole: the key is the SHA-1 itself.
    std::string hex;
    for (unsigned char ch : pool.Take(2, 0).digest) hex += "0123456789abcdef"[ch >> 4], hex += "0123456789abcdef"[ch & 15];
    EXPECT_EQ(hex, quorrin::sha1key(small[0]).digest);
    EXPECT_NE(pool.Take(2, 0).digest, pool.Take(2, 1).digest);
    EXPECT_GE(pool.WorkerCount(), 1u);
  }
}

}  // namespace
