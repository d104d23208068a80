// The embedded store: its entries, loaders, Asset and AssetDir, and bindataRead.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "bindata_generated.h"
#include "main/assets/bindata.h"
#include "support/fixture.h"
#include "tools/loader_name.h"

namespace {

namespace fs = std::filesystem;

// The source tree's root: this file is <root>/tests/unit/store_test.cpp.
fs::path SourceRoot() { return fs::path(__FILE__).parent_path().parent_path().parent_path(); }

// Window bits 16 + MAX_WBITS make zlib write a gzip header and trailer; the buffer is sized from
// deflateBound plus slack so one Z_FINISH call completes, then is cut to total_out.
std::string Gzip(const std::string& data) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The store's 91 names, written out independently of the build's manifest.
std::vector<std::string> ExpectedNames() {
  std::vector<std::string> names = {
      "index1.html", "js/duplicate-finder.js", "js/duplicate-fix.js",
      "css/angular.treeview.css", "css/flat-ui.css", "css/flat-ui.css.map", "css/flat-ui.min.css",
      "css/vendor/bootstrap.min.css",
      "js/angular.min.js", "js/angular.treeview.min.js", "js/flat-ui.js", "js/flat-ui.min.js",
      "js/jquery-1.11.0.min.js", "js/jquery-2.2.2.min.js", "js/vendor/html5shiv.js", "js/vendor/jquery.min.js",
      "js/vendor/jquery.min.map", "js/vendor/respond.min.js", "js/vendor/video.js", "js/vendor/video-js.swf",
      "fonts/glyphicons/selection.json", "img/favicon.ico", "img/file.png", "img/folder-closed.png",
      "img/folder.png", "img/login/icon.png", "img/login/imac-2x.png", "img/login/imac.png",
      "img/tile/ribbon-2x.png", "img/tile/ribbon.png",
  };
  // Four formats, each with two glyphicon files and six lato styles, give 32 names; with the 30
  // above, 14 PNG and 15 SVG icons the total is 91.
  for (const char* ext : {"eot", "svg", "ttf", "woff"}) {
    names.push_back(std::string("fonts/glyphicons-halflings-regular.") + ext);
    names.push_back(std::string("fonts/glyphicons/flat-ui-icons-regular.") + ext);
    for (const char* style : {"black", "bold", "bolditalic", "italic", "light", "regular"})
      names.push_back(std::string("fonts/lato/lato-") + style + "." + ext);
  }
  for (const char* png : {"Book", "Calendar", "Chat", "Clipboard", "Compas", "Gift-Box", "Infinity-Loop", "Mail",
                          "Map", "Pensils", "Pocket", "Retina-Ready", "Toilet-Paper", "Watches"})
    names.push_back(std::string("img/icons/png/") + png + ".png");
  for (const char* svg : {"book", "calendar", "chat", "clipboard", "clocks", "compas", "gift-box", "loop", "mail",
                          "map", "paper-bag", "pencils", "retina", "ribbon", "toilet-paper"})
    names.push_back(std::string("img/icons/svg/") + svg + ".svg");
  // Store names carry the static/ prefix.
  for (std::string& n : names) n = "static/" + n;
  return Sorted(names);
}

TEST(StoreEntries, ExactlyTheNinetyOneNamesWithTheirFileInformation) {
  std::vector<std::string> keys;
  // _bindata maps each store name to its loader, and its keys must match the independent list
  // exactly.
  for (const auto& [name, loader] : qmain::_bindata) keys.push_back(name);
  ASSERT_EQ(ExpectedNames().size(), 91u);
  EXPECT_EQ(Sorted(keys), ExpectedNames());

  using std::chrono::seconds;
  for (const auto& [name, loader] : qmain::_bindata) {
    qmain::AssetResult a = loader();
    ASSERT_EQ(a.err, "") << name;
    EXPECT_EQ(a.value.info.Name(), name);
    // Size must equal the decompressed length, not the stored gzip length.
    EXPECT_EQ(a.value.info.Size(), static_cast<int64_t>(a.value.bytes.size())) << name;
    EXPECT_EQ(a.value.info.Mode(), 0664u) << name;
    EXPECT_FALSE(a.value.info.IsDir());
    EXPECT_EQ(a.value.info.Sys(), nullptr);
    qmain::Time want = qmain::Time(seconds(1474655745));                              // 2016-09-23 18:35:45 UTC
    if (name == "static/index1.html") want = qmain::Time(seconds(1474741331));        // 2016-09-24 18:22:11 UTC
    if (name == "static/js/duplicate-finder.js") want = qmain::Time(seconds(1474711518));  // 2016-09-24 10:05:18 UTC
    EXPECT_EQ(a.value.info.ModTime(), want) << name;
  }
}

TEST(StoreEntries, EveryLoaderCallDecompressesAFreshCopy) {
  qmain::AssetResult a = qmain::staticJsDuplicateFixJs();
  qmain::AssetResult b = qmain::staticJsDuplicateFixJs();
  ASSERT_EQ(a.err, "");
  ASSERT_FALSE(a.value.bytes.empty());
  // Distinct buffers show each call decompresses anew; flipping a bit in a's copy then leaves a
  // later Asset read equal to b.
  EXPECT_NE(a.value.bytes.data(), b.value.bytes.data());
  a.value.bytes[0] ^= 1;
  EXPECT_EQ(qmain::Asset("static/js/duplicate-fix.js").bytes, b.value.bytes);
}

TEST(StoreLoaderNames, RuleTable) {
  struct Case { const char* name; const char* loader; } cases[] = {
      {"static/css/angular.treeview.css", "staticCssAngularTreeviewCss"},
      {"static/js/jquery-1.11.0.min.js", "staticJsJquery1110MinJs"},
      {"static/img/login/imac-2x.png", "staticImgLoginImac2xPng"},
      {"static/img/icons/png/Gift-Box.png", "staticImgIconsPngGiftBoxPng"},
      {"static/fonts/glyphicons/flat-ui-icons-regular.woff", "staticFontsGlyphiconsFlatUiIconsRegularWoff"},
      {"static/js/vendor/video-js.swf", "staticJsVendorVideoJsSwf"},
      {"static//a..b", "staticAB"},    // runs of separators give empty pieces
      {"Static/x", "StaticX"},         // the first piece keeps its case
      {"/lead", "Lead"},               // an empty first piece leaves the next one capitalised
      {"caf\xc3\xa9/x", "cafX"},       // non-ASCII bytes separate like punctuation
  };
  // LoaderName splits on each byte that is not an ASCII letter or digit, keeps the first piece and
  // capitalises each later one, so "jquery-1.11.0.min.js" becomes Jquery, 1, 11, 0, Min, Js.
  for (const Case& c : cases) EXPECT_EQ(qtools::LoaderName(c.name), c.loader) << c.name;

  // The generated loaders carry those names and are the ones in the table.
  struct Bound { const char* name; qmain::AssetLoader loader; } bound[] = {
      {"static/css/angular.treeview.css", qmain::staticCssAngularTreeviewCss},
      {"static/js/jquery-1.11.0.min.js", qmain::staticJsJquery1110MinJs},
      {"static/img/login/imac-2x.png", qmain::staticImgLoginImac2xPng},
      {"static/img/icons/png/Gift-Box.png", qmain::staticImgIconsPngGiftBoxPng},
  };
  for (const Bound& b : bound) EXPECT_EQ(qmain::_bindata.at(b.name), b.loader) << b.name;
  // The Bytes variant returns the same bytes as the loader.
  EXPECT_EQ(qmain::staticCssAngularTreeviewCssBytes().bytes, qmain::staticCssAngularTreeviewCss().value.bytes);
}

TEST(StoreAsset, BackslashSeparatorsFindTheSameEntry) {
  qmain::BytesResult slash = qmain::Asset("static/js/duplicate-finder.js");
  qmain::BytesResult back = qmain::Asset("static\\js\\duplicate-finder.js");
  ASSERT_EQ(slash.err, "");
  ASSERT_EQ(back.err, "");
  EXPECT_FALSE(slash.bytes.empty());
  // Asset treats backslashes as separators, yet the error cases below echo a backslashed name
  // unchanged.
  EXPECT_EQ(back.bytes, slash.bytes);
}

TEST(StoreAsset, ErrorsNameWhatTheCallerPassed) {
  // Matching is exact: a leading slash, a folder name or different case is not found, and the
  // message quotes the caller's spelling, even when empty.
  struct Case { const char* name; const char* err; } cases[] = {
      {"static", "Asset static not found"},
      {"/static/index1.html", "Asset /static/index1.html not found"},
      {"static\\nothing.js", "Asset static\\nothing.js not found"},
      {"static/INDEX1.HTML", "Asset static/INDEX1.HTML not found"},
      {"", "Asset  not found"},
  };
  for (const Case& c : cases) {
    qmain::BytesResult r = qmain::Asset(c.name);
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.bytes, "") << c.name;
  }
}

TEST(StoreAssetDir, ListsDirectoriesAndRefusesEverythingElse) {
  // The empty name lists the single top folder, and backslashes separate like slashes.
  struct Ok { const char* name; std::vector<std::string> want; } oks[] = {
      {"", {"static"}},
      {"static", {"css", "fonts", "img", "index1.html", "js"}},
      {"static\\css", {"angular.treeview.css", "flat-ui.css", "flat-ui.css.map", "flat-ui.min.css", "vendor"}},
      {"static/img/icons", {"png", "svg"}},
      {"static/js/vendor",
       {"html5shiv.js", "jquery.min.js", "jquery.min.map", "respond.min.js", "video-js.swf", "video.js"}},
  };
  for (const Ok& c : oks) {
    qmain::NamesResult r = qmain::AssetDir(c.name);
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(Sorted(r.names), c.want) << c.name;
  }
  // 6 lato styles × 4 formats = 24, and 14 and 15 match the PNG and SVG icon lists.
  EXPECT_EQ(qmain::AssetDir("static/fonts/lato").names.size(), 24u);
  EXPECT_EQ(qmain::AssetDir("static/img/icons/png").names.size(), 14u);
  EXPECT_EQ(qmain::AssetDir("static/img/icons/svg").names.size(), 15u);

  // Files, trailing or doubled slashes, a leading slash, a name without static/ and an unknown
  // folder are all refused with the not-found text.
  for (const char* bad : {"static/index1.html", "static/css/", "/static", "static//css", "css", "static/nothing"}) {
    qmain::NamesResult r = qmain::AssetDir(bad);
    EXPECT_EQ(r.err, std::string("Asset ") + bad + " not found") << bad;
    EXPECT_TRUE(r.names.empty()) << bad;
  }
}

TEST(StoreBindataRead, DecompressesAndReportsBrokenStreams) {
  const std::string text = "hello, store\n" + std::string(5000, 'x');
  const std::string gz = Gzip(text);
  // The second argument is the name quoted in error messages.
  EXPECT_EQ(qmain::bindataRead(gz, "a").bytes, text);
  EXPECT_EQ(qmain::bindataRead(gz, "a").err, "");
  // Concatenated members read as one stream.
  EXPECT_EQ(qmain::bindataRead(gz + Gzip("tail"), "a").bytes, text + "tail");
  EXPECT_EQ(qmain::bindataRead(Gzip(""), "a").bytes, "");

  // badCrc changes a byte of the CRC field, the four bytes before the final length. badBody
  // overwrites a byte past the 10-byte header, inside the compressed body. Their messages are
  // checked only for the prefix and a non-empty detail.
  std::string badCrc = gz;
  badCrc[badCrc.size() - 6] ^= 0x55;
  std::string badBody = gz;
  badBody[12] = static_cast<char>(0xff);
  // Empty input reports EOF, a stream cut anywhere reports unexpected EOF, and bytes after a
  // complete member that are not another member report an invalid header; every error returns
  // empty bytes.
  struct Case { std::string data; std::string err; } cases[] = {
      {"", "Read \"a\": EOF"},
      {gz.substr(0, 5), "Read \"a\": unexpected EOF"},
      {"not a gzip stream at all", "Read \"a\": gzip: invalid header"},
      {gz.substr(0, gz.size() / 2), "Read \"a\": unexpected EOF"},
      {gz.substr(0, gz.size() - 4), "Read \"a\": unexpected EOF"},
      {gz + "garbage-after-the-member", "Read \"a\": gzip: invalid header"},
  };
  for (const Case& c : cases) {
    qmain::BytesResult r = qmain::bindataRead(c.data, "a");
    EXPECT_EQ(r.err, c.err) << c.data.size();
    EXPECT_EQ(r.bytes, "");
  }
  for (const std::string& broken : {badCrc, badBody}) {
    qmain::BytesResult r = qmain::bindataRead(broken, "a");
    EXPECT_EQ(r.err.rfind("Read \"a\": ", 0), 0u) << r.err;
    EXPECT_GT(r.err.size(), std::string("Read \"a\": ").size());
    EXPECT_EQ(r.bytes, "");
  }
  // The name is quoted with escapes.
  EXPECT_EQ(qmain::bindataRead("", "dir\\na\"me\n").err, "Read \"dir\\\\na\\\"me\\n\": EOF");
}

// Every library file in the store is byte for byte the file the build took from
// node_modules.
TEST(StoreEntries, LibraryEntriesEqualTheirSources) {
  const fs::path root = SourceRoot();
  std::ifstream manifest(root / "main/assets/store_manifest.txt");
  ASSERT_TRUE(manifest) << root;
  std::string line;
  int libraries = 0;
  while (std::getline(manifest, line)) {
    std::istringstream fields(line);
    std::string name, source;
    // Each manifest line is a store name and a source path; lines that don't parse or whose source
    // is outside node_modules/ are skipped, and 86 library entries are expected.
    if (!(fields >> name >> source) || source.rfind("node_modules/", 0) != 0) continue;
    ++libraries;
    std::string want = qtest::ReadFile((root / source).string());
    ASSERT_FALSE(want.empty()) << source;
    qmain::BytesResult got = qmain::Asset(name);
    ASSERT_EQ(got.err, "") << name;
    // Comparing inside EXPECT_TRUE keeps gtest from printing two large byte strings on failure.
    EXPECT_TRUE(got.bytes == want) << name << " differs from " << source;
  }
  EXPECT_EQ(libraries, 86);
}

}  // namespace
