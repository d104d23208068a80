/*
 * Writes the HTML report straight to a stdio stream, with no text built in memory. PutEscaped
 * copies the runs of text that need no entity whole and puts HtmlEntity's text in place of the
 * other characters. WriteReport writes the fixed head, a summary cell and one row per group, then
 * the fixed tail. makeHtml supplies the current status, and Html opens the stored report through
 * OpenResultFile.
 */
#include "quorrin/report.h"

#include <string>
#include <string_view>

#include "quorrin/format.h"
#include "quorrin/state.h"

namespace quorrin {

namespace {

void Put(std::FILE* w, std::string_view s) { std::fwrite(s.data(), 1, s.size(), w); }

// HtmlEscape, written straight to the report.
void PutEscaped(std::FILE* w, std::string_view s) {
  // plain is where the run not yet written begins; if only s[1] of three bytes has an entity, the
  // output is s[0], that entity, then s[2].
  size_t plain = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char* ref = HtmlEntity(s[i]);
    if (!ref) continue;
    Put(w, s.substr(plain, i - plain));
    Put(w, ref);
    plain = i + 1;
  }
  Put(w, s.substr(plain));
}

constexpr std::string_view kHead =
    "<html><body><div style=\"width:100%;\">\n\t\t\t<table border=\"1\" "
    "style=\"border-color:snow;border-spacing:0px;width:100%;\">\n\t\t\t<tbody>";
constexpr std::string_view kTail = "</tbody></table></div></body></html>";

}  // namespace

void WriteReport(std::FILE* w, const SearchStatus& status, const std::vector<quorrin::Files>& groups) {
  Put(w, kHead);
  Put(w, "<tr><td colspan=\"2\"><br/>Folders searched for Duplicates: ");
  // An absent Input leaves the folder list empty.
  if (status.Input) {
    const std::vector<std::string>& folders = *status.Input;
    for (size_t i = 0; i < folders.size(); ++i) {
      if (i) Put(w, ", ");
      PutEscaped(w, folders[i]);
    }
  }
  Put(w, "<br /><br/>");
  Put(w, "Total files: " + std::to_string(status.TotalCount) + "<br/><br/>");
  Put(w, "Total Duplicates found: " + std::to_string(status.Count) + "<br/><br/>");
  Put(w, "Total size: " + FormatDouble(status.TotalSize) + "MB<br/><br/>");
  Put(w, "Total Duplicate data size: " + FormatDouble(status.DuplicateSize) + "MB <br/><br/>");
  Put(w, "Search started: " + FormatReportTime(status.Start) + "<br/><br/>");
  Put(w, "Search completed: " + FormatReportTime(status.End) + "<br/><br/>");
  Put(w, "</td>");
  for (size_t n = 0; n < groups.size(); ++n) {
    Put(w, "<tr><td><br/>");
    for (const std::string& path : groups[n].Files) {
      PutEscaped(w, path);
      Put(w, "<br/><br/>");
    }
    // The second column numbers the groups from 1 in the order given.
    Put(w, "</td><td>" + std::to_string(n + 1) + "</td></tr>");
  }
  Put(w, kTail);
}

void makeHtml(std::FILE* w, const std::vector<quorrin::Files>& groups) { WriteReport(w, Status(), groups); }

FileHandle Html() { return OpenResultFile(kResultHtmlName); }

}  // namespace quorrin
