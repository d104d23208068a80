/*
 * Checks the HTML report byte for byte. Render runs WriteReport into an in-memory stream and
 * returns the text, and each expected text is rebuilt from the head piece, the folder list, Totals
 * and the group rows. Further tests show that a failing stream does not stop WriteReport, and that
 * Html() opens a handle only once a report file exists in the engine's tempDir.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "quorrin/format.h"
#include "quorrin/report.h"
#include "quorrin/state.h"
#include "support/fixture.h"

namespace {

// open_memstream fills buf and len only when the stream is flushed or closed, so fclose must come
// before the string is built. The caller then frees the buffer.
std::string Render(const quorrin::SearchStatus& s, const std::vector<quorrin::Files>& groups) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* w = ::open_memstream(&buf, &len);
  quorrin::WriteReport(w, s, groups);
  std::fclose(w);
  std::string out(buf, len);
  std::free(buf);
  return out;
}

const std::string kPiece1 =
    "<html><body><div style=\"width:100%;\">\n\t\t\t<table border=\"1\" "
    "style=\"border-color:snow;border-spacing:0px;width:100%;\">\n\t\t\t<tbody>";
const std::string kPiece13 = "</tbody></table></div></body></html>";

// The sizes come in as already formatted text because the report prints doubles its own way, for
// example 2500000 as 2.5e+06.
std::string Totals(const quorrin::SearchStatus& s, const std::string& total, const std::string& dup) {
  return "<br /><br/>Total files: " + std::to_string(s.TotalCount) + "<br/><br/>Total Duplicates found: " +
         std::to_string(s.Count) + "<br/><br/>Total size: " + total + "MB<br/><br/>Total Duplicate data size: " +
         dup + "MB <br/><br/>Search started: " + quorrin::FormatReportTime(s.Start) +
         "<br/><br/>Search completed: " + quorrin::FormatReportTime(s.End) + "<br/><br/></td>";
}

TEST(Report, ExactBytes) {
  ASSERT_EQ(kPiece1.size(), 127u);
  quorrin::SearchStatus s;
  s.Start = quorrin::Time(std::chrono::seconds(1462178223));
  s.End = s.Start + std::chrono::nanoseconds(500000000);
  s.TotalCount = 7;
  s.Count = 3;
  s.TotalSize = 2500000;
  // 0.1 + 0.2 is not exactly 0.3. The expected 0.30000000000000004 shows that the report prints
  // enough digits to keep the exact double.
  s.DuplicateSize = 0.1 + 0.2;
  const std::string head = kPiece1 + "<tr><td colspan=\"2\"><br/>Folders searched for Duplicates: ";
  struct Case {
    const char* what;
    std::optional<std::vector<std::string>> input;
    std::vector<quorrin::Files> groups;
    std::string folders, rows;
  };
  // Folders are joined with a comma and a space, and an absent input list prints nothing. In
  // paths, &, <, ' and " become &amp;, &lt;, &#39; and &#34;, and the group rows are numbered from
  // 1.
  const std::vector<Case> cases = {
      {"two folders, nothing found", std::vector<std::string>{"A", "B"}, {}, "A, B", ""},
      {"one folder", std::vector<std::string>{"/home/u"}, {}, "/home/u", ""},
      {"no folders", std::nullopt, {}, "", ""},
      {"two groups, escaped paths",
       std::vector<std::string>{"/x&y", "<z>"},
       {{{"P", "Q"}, 30}, {{"/a&b/<c>", "it's \"q\""}, 10}},
       "/x&amp;y, &lt;z&gt;",
       "<tr><td><br/>P<br/><br/>Q<br/><br/></td><td>1</td></tr>"
       "<tr><td><br/>/a&amp;b/&lt;c&gt;<br/><br/>it&#39;s &#34;q&#34;<br/><br/></td><td>2</td></tr>"},
  };
  for (const Case& c : cases) {
    // Each case works on a copy, so the shared status keeps its other fields.
    quorrin::SearchStatus st = s;
    st.Input = c.input;
    EXPECT_EQ(Render(st, c.groups), head + c.folders + Totals(st, "2.5e+06", "0.30000000000000004") + c.rows + kPiece13)
        << c.what;
  }
  // 12.5 prints as 12.5 and zero as 0, with no padding digits.
  s.TotalSize = 12.5;
  s.DuplicateSize = 0;
  EXPECT_EQ(Render(s, {}), head + Totals(s, "12.5", "0") + kPiece13);
}

TEST(Report, FailingWriterStillReturns) {
  // /dev/full fails every write. With buffering off, each write reaches it at once, so the error
  // flag is set before fclose.
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  std::setvbuf(full, nullptr, _IONBF, 0);
  quorrin::SearchStatus s;
  quorrin::WriteReport(full, s, {{{"P", "Q"}, 1}});
  EXPECT_TRUE(std::ferror(full));
  std::fclose(full);
}

TEST(Report, HtmlBeforeAnyResultIsNone) {
  qtest::InitOnce();
  qtest::TempTree t;
  std::string saved = quorrin::Engine().tempDir;
  quorrin::Engine().tempDir = t.root().string();
  EXPECT_FALSE(quorrin::Html());
  t.File("search_data_html", "<html>");
  quorrin::FileHandle f = quorrin::Html();
  // tempDir is put back before the ASSERT, so a failing check cannot leave the engine pointing at
  // a removed tree.
  quorrin::Engine().tempDir = saved;
  ASSERT_TRUE(f);
  char buf[16];
  // The handle reads the six bytes written after the first call, so Html() looks for the file
  // afresh on each call.
  EXPECT_EQ(::read(f.fd, buf, sizeof buf), 6);
}

}  // namespace
