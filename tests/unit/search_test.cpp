/*
 * Runs whole searches over small trees and checks the two result files afterwards:
 * search_data_sorted as JSON and search_data_html as a report. It also checks the status and the
 * in-memory record. Search writes both files into the engine's tempDir, or into the working
 * directory when tempDir is empty. After the run the groups are kept in the files and the error
 * list stays in memory, and the earlier files survive when writing fails. Data() and Html() open
 * the current files, with Data() waiting while a writer holds resultLock. SortData() answers the
 * stored groups and sets Sorted.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "quorrin/format.h"
#include "quorrin/json.h"
#include "quorrin/report.h"
#include "quorrin/results.h"
#include "quorrin/search.h"
#include "quorrin/state.h"
#include "support/fixture.h"
#include "unit/search_support.h"

namespace {

namespace fs = std::filesystem;

// Expected JSON is built with the engine's own string encoder, so it follows the engine's escaping
// rules.
std::string Json(std::string_view s) {
  std::string out;
  quorrin::AppendJsonString(out, s);
  return out;
}

// Copies the record under recordLock, so the test inspects a consistent snapshot.
quorrin::FilesInfo Record() {
  std::lock_guard<std::mutex> lock(quorrin::Engine().recordLock);
  return quorrin::Engine().duplicateBinaryData;
}

// Reads until end of file or a read error, keeping whatever arrived before either.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

using qtest::OwnTempDir;

// The fixture tree of known groups: identical files, a hard link, same size with
// other content, hidden files, .cache, an empty file, a symbolic link, an
// unreadable file, and a folder name with & and <.
struct KnownTree {
  qtest::TempTree t;
  std::string s;
  // The 12-byte files are one, two, diff1 and locked, plus the hard link; the 100000-byte files
  // are big1, big2 and q.bin. The hidden file, .cache, the empty file and the link are expected to
  // stay out of every count.
  KnownTree() {
    t.File("s/a/one.txt", "hello world\n");
    t.File("s/b/two.txt", "hello world\n");
    fs::create_hard_link(t.Path("s/a/one.txt"), t.Path("s/b/hard.txt"));
    t.File("s/c/diff1.txt", "hello there\n");
    t.File("s/big1.bin", std::string(100000, 'z'));
    t.File("s/big2.bin", std::string(100000, 'z'));
    t.File("s/a&b<c/q.bin", std::string(100000, 'z'));
    t.File("s/.hidden.txt", "hello world\n");
    t.File("s/.cache/x.txt", "hello world\n");
    t.File("s/empty.txt", "");
    fs::create_symlink(t.Path("s/a/one.txt"), t.Path("s/link.txt"));
    // The chmod below stops reads only while the permission override is dropped, which is what
    // puts this file in ErrorFiles.
    t.File("s/locked.txt", "hello world\n");
    ::chmod(t.Path("s/locked.txt").c_str(), 0);
    s = t.Path("s");
  }
  std::string P(const std::string& rel) const { return t.Path("s/" + rel); }
};

TEST(SearchRun, KnownTreeGivesExactResultFiles) {
  qtest::InitOnce();
  qtest::TempTree dir;
  OwnTempDir own(dir.root().string());
  KnownTree k;
  qtest::CapturedLines lines;
  {
    qtest::WithoutPermissionOverride noOverride;
    // Run without the override so that locked.txt really fails to open.
    quorrin::Search({k.s}, {}, false, -1, -1);
  }
  EXPECT_EQ(lines.Lines(), std::vector<std::string>{"Potential Duplicates 5"});

  const std::string lockedError = "open " + k.P("locked.txt") + ": permission denied";
  // Groups come larger size first, with the paths of each group in byte order and hard.txt absent.
  // The one-line JSON ends in a newline.
  const std::string expectedJson = "{\"Files\":[{\"Files\":[" + Json(k.P("a&b<c/q.bin")) + "," + Json(k.P("big1.bin")) +
                                   "," + Json(k.P("big2.bin")) + "],\"Size\":100000},{\"Files\":[" +
                                   Json(k.P("a/one.txt")) + "," + Json(k.P("b/two.txt")) +
                                   "],\"Size\":12}],\"ErrorFiles\":{" + Json(k.P("locked.txt")) + ":" +
                                   Json(lockedError) + "},\"DeletedFiles\":{}}\n";
  EXPECT_EQ(qtest::ReadFile(quorrin::ResultPath("search_data_sorted")), expectedJson);
  EXPECT_NE(expectedJson.find("a\\u0026b\\u003cc"), std::string::npos);

  quorrin::SearchStatus s = quorrin::Status();
  // Stage 3 with Percentage 100 marks the finished run, and Location is the last candidate met,
  // big2.bin.
  EXPECT_EQ(s.Stage, 3);
  EXPECT_EQ(s.TotalCount, 7);
  EXPECT_EQ(s.Count, 3);
  EXPECT_EQ(s.Percentage, 100.0f);
  EXPECT_EQ(s.Location, k.P("big2.bin"));
  EXPECT_FALSE(s.Sorted);
  double total = 0;
  // TotalSize adds every counted file in megabytes, bytes divided by 1e6: four 12-byte files and
  // three 100000-byte ones. DuplicateSize counts only the extra copies: one of 12 bytes and two of
  // 100000.
  for (double mb : {12e-6, 0.1, 12e-6, 0.1, 0.1, 12e-6, 12e-6}) total += mb;
  EXPECT_EQ(s.TotalSize, total);
  EXPECT_EQ(s.DuplicateSize, 12e-6 + 0.1 + 0.1);

  const std::string expectedHtml =
      "<html><body><div style=\"width:100%;\">\n\t\t\t<table border=\"1\" "
      "style=\"border-color:snow;border-spacing:0px;width:100%;\">\n\t\t\t<tbody>"
      "<tr><td colspan=\"2\"><br/>Folders searched for Duplicates: " +
      k.s + "<br /><br/>Total files: 7<br/><br/>Total Duplicates found: 3<br/><br/>Total size: " +
      quorrin::FormatDouble(total) + "MB<br/><br/>Total Duplicate data size: " +
      quorrin::FormatDouble(s.DuplicateSize) + "MB <br/><br/>Search started: " + quorrin::FormatReportTime(s.Start) +
      "<br/><br/>Search completed: " + quorrin::FormatReportTime(s.End) + "<br/><br/></td>" + "<tr><td><br/>" +
      k.P("a&amp;b&lt;c/q.bin") + "<br/><br/>" + k.P("big1.bin") + "<br/><br/>" + k.P("big2.bin") +
      "<br/><br/></td><td>1</td></tr><tr><td><br/>" + k.P("a/one.txt") + "<br/><br/>" + k.P("b/two.txt") +
      "<br/><br/></td><td>2</td></tr></tbody></table></div></body></html>";
  EXPECT_EQ(qtest::ReadFile(quorrin::ResultPath("search_data_html")), expectedHtml);

  // The groups now live in the files; the error list stays in memory.
  quorrin::FilesInfo r = Record();
  // Both maps exist but are empty: the groups now live in the files, and nothing was deleted.
  EXPECT_TRUE(r.Files && r.Files->empty());
  EXPECT_TRUE(r.DeletedFiles && r.DeletedFiles->empty());
  EXPECT_EQ(quorrin::ErrorsJson(), "{" + Json(k.P("locked.txt")) + ":" + Json(lockedError) + "}");
  // No temporary file is left beside the result files.
  int entries = 0;
  for (const auto& e : fs::directory_iterator(dir.root())) entries += e.is_regular_file();
  // Exactly two regular files, so nothing used while writing was left behind.
  EXPECT_EQ(entries, 2);

  // The sorted-result request answers the run's stored groups and marks Sorted.
  std::string sorted = quorrin::SortData();
  // SortData returns the same JSON without its trailing newline and prints it as its last output
  // line.
  EXPECT_EQ(sorted + "\n", expectedJson);
  EXPECT_TRUE(quorrin::Status().Sorted);
  EXPECT_EQ(lines.Lines().back(), sorted);
}

TEST(SearchRun, SecondRunReplacesTheFilesWhileAnOpenReaderKeepsTheOld) {
  qtest::InitOnce();
  qtest::TempTree dir;
  OwnTempDir own(dir.root().string());
  qtest::TempTree tree;
  tree.File("d/a", "same");
  tree.File("d/b", "same");
  tree.File("e/only", "alone");
  quorrin::Search({tree.Path("d")}, {}, false, -1, -1);
  std::string first = qtest::ReadFile(quorrin::ResultPath("search_data_sorted"));
  ASSERT_NE(first.find("\"Size\":4"), std::string::npos);
  // Handles opened on the first run's files before the second run begins.
  quorrin::FileHandle reading = quorrin::Data();
  quorrin::FileHandle readingReport = quorrin::Html();
  ASSERT_TRUE(reading && readingReport);
  std::string firstReport = qtest::ReadFile(quorrin::ResultPath("search_data_html"));

  // This run finds no group, so its report has no rows.
  quorrin::Search({tree.Path("e")}, {}, false, -1, -1);
  EXPECT_EQ(qtest::ReadFile(quorrin::ResultPath("search_data_sorted")),
            "{\"Files\":[],\"ErrorFiles\":{},\"DeletedFiles\":{}}\n");
  std::string report = qtest::ReadFile(quorrin::ResultPath("search_data_html"));
  EXPECT_EQ(report.find("<tr><td><br/>"), std::string::npos);
  EXPECT_EQ(report.substr(report.size() - 41), "</td></tbody></table></div></body></html>");
  // The old handles still read the first run's text. That holds only if the second run put new
  // files in place rather than rewriting the old ones.
  EXPECT_EQ(ReadAll(reading.fd), first);
  EXPECT_EQ(ReadAll(readingReport.fd), firstReport);
  quorrin::FileHandle now = quorrin::Data();
  EXPECT_EQ(ReadAll(now.fd), "{\"Files\":[],\"ErrorFiles\":{},\"DeletedFiles\":{}}\n");
}

TEST(SearchRun, RemovedTempDirectory) {
  qtest::InitOnce();
  std::string gone;
  {
    qtest::TempTree dir;
    // The tree goes out of scope here, so the directory is gone by the time the search writes.
    gone = dir.root().string();
  }
  OwnTempDir own(gone);
  qtest::TempTree tree;
  tree.File("d/a", "xy");
  tree.File("d/b", "xy");
  tree.File("d/c", "xyz");
  tree.File("d/e", "xyz");
  qtest::CapturedLines lines;
  quorrin::Search({tree.Path("d")}, {}, false, -1, -1);
  // The groups are still announced before creating the result file fails, and the run still
  // reaches stage 3.
  EXPECT_EQ(lines.Lines(), (std::vector<std::string>{"Potential Duplicates 2", "Create file failed."}));
  EXPECT_EQ(quorrin::Status().Stage, 3);
  quorrin::FilesInfo r = Record();
  // Without the files, the groups stay in memory, larger size first.
  ASSERT_EQ(r.Files->size(), 2u);
  EXPECT_EQ((*r.Files)[0].Size, 3);
  EXPECT_EQ((*r.Files)[1].Size, 2);
  EXPECT_FALSE(quorrin::Data());
  // The sorted-result request then answers the in-memory groups.
  EXPECT_NE(quorrin::SortData().find("\"Size\":3},{\"Files\""), std::string::npos);
}

TEST(SearchRun, FailedWriteKeepsTheEarlierFile) {
  qtest::InitOnce();
  qtest::TempTree dir;
  OwnTempDir own(dir.root().string());
  dir.File("search_data_sorted", "earlier\n");
  dir.File("search_data_html", "<html>earlier</html>");
  qtest::TempTree tree;
  // The 200-byte names make the JSON longer than the 64-byte limit set below.
  tree.File("d/" + std::string(200, 'a'), "xy");
  tree.File("d/" + std::string(200, 'b'), "xy");
  qtest::CapturedLines lines;
  // Writes beyond 64 bytes fail (EFBIG) while the limit holds.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Ignoring SIGXFSZ makes an oversize write fail with EFBIG instead of ending the process. The
  // limit and the handler are both restored before any check can return early.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
  quorrin::Search({tree.Path("d")}, {}, false, -1, -1);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(lines.Lines(), (std::vector<std::string>{"Potential Duplicates 1", "encoding failed."}));
  // The failed write leaves both earlier files as they were, with no partial file beside them, and
  // the single group stays in memory.
  EXPECT_EQ(qtest::ReadFile(quorrin::ResultPath("search_data_sorted")), "earlier\n");
  EXPECT_EQ(qtest::ReadFile(quorrin::ResultPath("search_data_html")), "<html>earlier</html>");
  int entries = 0;
  for (const auto& e : fs::directory_iterator(dir.root())) entries += e.is_regular_file();
  EXPECT_EQ(entries, 2);
  EXPECT_EQ(Record().Files->size(), 1u);
}

TEST(SearchRun, NoTempDirectoryWritesToTheWorkingDirectory) {
  qtest::InitOnce();
  qtest::TempTree cwd;
  qtest::TempTree tree;
  tree.File("d/a", "xy");
  // An empty tempDir makes Search write into the current directory. That directory is switched to
  // cwd for the run and restored before the checks.
  OwnTempDir own("");
  fs::path saved = fs::current_path();
  fs::current_path(cwd.root());
  quorrin::Search({tree.Path("d")}, {}, false, -1, -1);
  fs::current_path(saved);
  EXPECT_EQ(qtest::ReadFile(cwd.Path("search_data_sorted")), "{\"Files\":[],\"ErrorFiles\":{},\"DeletedFiles\":{}}\n");
  EXPECT_TRUE(fs::exists(cwd.Path("search_data_html")));
}

TEST(Results, BySizeAndSortData) {
  qtest::InitOnce();
  std::vector<quorrin::Files> groups = {{{"a", "b"}, 10}, {{"c", "d"}, 30}, {{"e", "f"}, 20}, {{"g", "h"}, 30}};
  // Groups are ordered by Size, largest first.
  quorrin::SortBySize(groups);
  std::vector<int64_t> sizes;
  for (const auto& g : groups) sizes.push_back(g.Size);
  EXPECT_EQ(sizes, (std::vector<int64_t>{30, 30, 20, 10}));
  EXPECT_EQ(groups[2].Files, (std::vector<std::string>{"e", "f"}));

  // An empty record still gets Sorted.
  quorrin::Search({}, {}, false, -1, -1);
  qtest::CapturedLines lines;
  // With no groups the JSON still carries all three members, and SortData prints exactly one line.
  EXPECT_EQ(quorrin::SortData(), "{\"Files\":[],\"ErrorFiles\":{},\"DeletedFiles\":{}}");
  EXPECT_TRUE(quorrin::Status().Sorted);
  EXPECT_EQ(lines.Lines().size(), 1u);
}

TEST(Results, DataBeforeAnyResultAndWhileAWriterHoldsTheLock) {
  qtest::InitOnce();
  qtest::TempTree dir;
  OwnTempDir own(dir.root().string());
  EXPECT_FALSE(quorrin::Data());
  std::atomic<bool> opened{false};
  std::string got;
  // The test holds resultLock the way a writer would, so the reader's Data() call must block until
  // it is released.
  std::unique_lock<std::mutex> writer(quorrin::Engine().resultLock);
  std::thread reader([&] {
    quorrin::FileHandle f = quorrin::Data();
    opened = true;
    if (f) got = ReadAll(f.fd);
  });
  // After 50 ms the reader must still be waiting. What it reads after the unlock is the file
  // written while the lock was held.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(opened.load());
  dir.File("search_data_sorted", "new\n");
  writer.unlock();
  reader.join();
  EXPECT_EQ(got, "new\n");
}

}  // namespace

namespace {

TEST(SearchRun, OddNamesKeepTheResultValid) {
  qtest::InitOnce();
  qtest::TempTree dir;
  OwnTempDir own(dir.root().string());
  qtest::TempTree tree;
  std::string bad = tree.File("d/bad\xFF\xFE.txt", "same content");
  std::string nl = tree.File("d/line\nbreak\t\"q\".txt", "same content");
  std::string sep = tree.File("d/sep\xE2\x80\xA8.txt", "same content");
  quorrin::Search({tree.Path("d")}, {}, false, -1, -1);
  std::string text = qtest::ReadFile(quorrin::ResultPath("search_data_sorted"));
  // The newline inside a name is escaped, so the whole result stays on one line.
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  nlohmann::json result = nlohmann::json::parse(text);
  ASSERT_EQ(result["Files"].size(), 1u);
  // The first name's bytes come back in the JSON in the form the expected path spells, while the
  // report is searched for the name as created.
  EXPECT_EQ(result["Files"][0]["Files"][0], tree.Path("d/bad\xEF\xBF\xBD\xEF\xBF\xBD.txt"));
  EXPECT_EQ(result["Files"][0]["Files"][1], nl);
  EXPECT_EQ(result["Files"][0]["Files"][2], sep);
  EXPECT_NE(text.find("\\u2028"), std::string::npos);
  std::string report = qtest::ReadFile(quorrin::ResultPath("search_data_html"));
  EXPECT_NE(report.find(bad), std::string::npos);
  // In the report the quotes become &#34;, while the newline and the tab pass through unchanged.
  EXPECT_NE(report.find(tree.Path("d/line\nbreak\t&#34;q&#34;.txt")), std::string::npos);
}

}  // namespace
