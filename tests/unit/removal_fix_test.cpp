/*
 * Exercises quorrin::Fix, which takes a keep list and a delete list of optional paths, compares
 * each file to be deleted against the kept files, and then removes the copies and adds them to the
 * engine's DeletedFiles record. An unsafe request answers kFilesChanged with an empty record and
 * leaves every listed file in place, while a file-system error or an absent path answers some
 * other error. Fix prints one size line per file it checks, delete list first. An optional third
 * argument replaces unlink, which lets tests refuse a removal or swap a file in between comparison
 * and removal.
 */
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "quorrin/json.h"
#include "quorrin/removal.h"
#include "quorrin/state.h"
#include "support/fixture.h"

namespace {

using quorrin::Fix;
using quorrin::FixPath;
using quorrin::kFilesChanged;

// Each string becomes an engaged FixPath, so a test that needs an absent entry has to build its
// vector by hand, as the non-path request further down does.
std::vector<FixPath> Paths(std::initializer_list<std::string> paths) { return {paths.begin(), paths.end()}; }

// lstat does not follow links, so a symbolic link counts as existing even when its target is gone.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// True only when DeletedFiles is present and holds the path with the value 1. It is read under
// recordLock because Fix writes that record.
bool Recorded(const std::string& path) {
  quorrin::EngineState& e = quorrin::Engine();
  std::lock_guard<std::mutex> lock(e.recordLock);
  const auto& deleted = e.duplicateBinaryData.DeletedFiles;
  return deleted && deleted->count(path) == 1 && deleted->at(path) == 1;
}

// DeletedFiles of the record a successful fix answered with.
nlohmann::json AnsweredDeleted(const quorrin::FixResult& r) { return nlohmann::json::parse(r.record).at("DeletedFiles"); }

// Every test gets a fresh TempTree for its files, and InitOnce runs before each one.
class RemovalFix : public ::testing::Test {
 protected:
  void SetUp() override { qtest::InitOnce(); }
  qtest::TempTree tree;
};

// Both copies go and the kept file stays. Only the copies appear, in the engine record and in the
// JSON answer alike. The three five-byte size lines are d1, d2 and then keep.
TEST_F(RemovalFix, IdenticalCopiesAreDeletedAndRecorded) {
  std::string keep = tree.File("g/keep", "hello");
  std::string d1 = tree.File("g/d1", "hello");
  std::string d2 = tree.File("g/sub/d2", "hello");
  qtest::CapturedLines lines;
  quorrin::FixResult r = Fix(Paths({keep}), Paths({d1, d2}));
  ASSERT_EQ(r.error, "");
  EXPECT_TRUE(Exists(keep));
  EXPECT_FALSE(Exists(d1));
  EXPECT_FALSE(Exists(d2));
  EXPECT_TRUE(Recorded(d1));
  EXPECT_TRUE(Recorded(d2));
  EXPECT_FALSE(Recorded(keep));
  nlohmann::json deleted = AnsweredDeleted(r);
  EXPECT_EQ(deleted.at(d1), 1);
  EXPECT_EQ(deleted.at(d2), 1);
  EXPECT_FALSE(deleted.contains(keep));
  EXPECT_EQ(lines.Lines(), (std::vector<std::string>{"5", "5", "5"}));
}

// The search for a copy moves past a kept file of equal size but other content instead of refusing
// at it.
TEST_F(RemovalFix, AnyKeptCopySuffices) {
  // The first kept file has the size but not the content; the second is the copy.
  std::string other = tree.File("other", "world");
  std::string copy = tree.File("copy", "hello");
  std::string d = tree.File("d", "hello");
  quorrin::FixResult r = Fix(Paths({other, copy}), Paths({d}));
  ASSERT_EQ(r.error, "");
  EXPECT_FALSE(Exists(d));
  EXPECT_TRUE(Exists(other));
  EXPECT_TRUE(Exists(copy));
}

// Fix must refuse each request as a whole: kFilesChanged, an empty record, and no path on either
// list removed or recorded.
TEST_F(RemovalFix, EveryUnsafeRequestIsRefusedWholeAndDeletesNothing) {
  struct Case {
    const char* name;
    // Builds the tree; fills keep and del; names every path that must survive.
    std::function<void(qtest::TempTree&, std::vector<FixPath>&, std::vector<FixPath>&)> build;
  };
  const std::string big(200000, 'x');  // more than one compare block
  const std::vector<Case> cases = {
      {"changed size",
       [](qtest::TempTree& t, auto& keep, auto& del) {
         keep = Paths({t.File("k", "hello!")});
         del = Paths({t.File("d", "hello")});
       }},
      {"same size, other content",
       [](qtest::TempTree& t, auto& keep, auto& del) {
         keep = Paths({t.File("k", "hellO")});
         del = Paths({t.File("d", "hello")});
       }},
      {"content differs past the first block",
       [big](qtest::TempTree& t, auto& keep, auto& del) {
         // The files share their first 200000 bytes and differ only in the last one, so a
         // comparison that stopped after the first block would pass them.
         keep = Paths({t.File("k", big + "a")});
         del = Paths({t.File("d", big + "b")});
       }},
      {"one of two deleted files has no copy",
       [](qtest::TempTree& t, auto& keep, auto& del) {
         keep = Paths({t.File("k", "hello")});
         // d1 alone would be accepted; the refusal caused by d2 must also keep d1 from being
         // removed.
         del = Paths({t.File("d1", "hello"), t.File("d2", "jelly")});
       }},
      {"empty keep list",
       [](qtest::TempTree& t, auto& keep, auto& del) {
         // With nothing kept, no copy can vouch for d.
         keep = {};
         del = Paths({t.File("d", "hello")});
       }},
      {"path on both lists",
       [](qtest::TempTree& t, auto& keep, auto& del) {
         // Keeping and deleting the same file would leave no copy at all.
         std::string d = t.File("d", "hello");
         keep = Paths({d, t.File("k", "hello")});
         del = Paths({d});
       }},
      {"same path spelled twice ways",
       [](qtest::TempTree& t, auto& keep, auto& del) {
         // g//./d names the same file as g/d, so matching the spellings as strings is not enough
         // to catch it.
         std::string d = t.File("g/d", "hello");
         keep = Paths({t.Path("g//./d"), t.File("k", "hello")});
         del = Paths({d});
       }},
      {"kept symbolic link to the deleted file",
       [](qtest::TempTree& t, auto& keep, auto& del) {
         // The kept path resolves to the file being deleted, so removing d would leave the kept
         // link dangling.
         std::string d = t.File("d", "hello");
         std::filesystem::create_symlink(d, t.Path("link"));
         keep = Paths({t.Path("link")});
         del = Paths({d});
       }},
      {"kept hard link of the deleted file",
       [](qtest::TempTree& t, auto& keep, auto& del) {
         // A hard link shares the same data rather than being a separate copy, so it cannot
         // justify the removal.
         std::string d = t.File("d", "hello");
         std::filesystem::create_hard_link(d, t.Path("hard"));
         keep = Paths({t.Path("hard")});
         del = Paths({d});
       }},
      {"symbolic link on the delete list",
       [](qtest::TempTree& t, auto& keep, auto& del) {
         // The link's target has matching content, yet a link on the delete list must be refused.
         std::string target = t.File("target", "hello");
         std::filesystem::create_symlink(target, t.Path("link"));
         keep = Paths({t.File("k", "hello")});
         del = Paths({t.Path("link")});
       }},
      {"folder on the delete list",
       [](qtest::TempTree& t, auto& keep, auto& del) {
         // The kept file is sized to the folder's st_size, so the sizes match and the refusal has
         // to come from the entry's type.
         std::string dir = t.Dir("folder");
         struct stat st;
         ASSERT_EQ(::stat(dir.c_str(), &st), 0);
         keep = Paths({t.File("k", std::string(static_cast<size_t>(st.st_size), 'z'))});
         del = Paths({dir});
       }},
      {"FIFO on the delete list",
       [](qtest::TempTree& t, auto& keep, auto& del) {
         // An empty kept file gives the FIFO a size match, so the sizes alone do not refuse it.
         std::string fifo = t.Path("fifo");
         ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
         keep = Paths({t.File("empty", "")});
         del = Paths({fifo});
       }},
  };
  // Every case builds its own tree, so files from one case cannot serve as copies for another. The
  // paths are gathered before Fix so each can be checked afterwards.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qtest::TempTree t;
    std::vector<FixPath> keep, del;
    c.build(t, keep, del);
    std::vector<std::string> all;
    for (auto& p : del) all.push_back(*p);
    for (auto& p : keep) all.push_back(*p);
    quorrin::FixResult r = Fix(keep, del);
    EXPECT_EQ(r.error, kFilesChanged);
    EXPECT_EQ(r.record, "");
    for (const std::string& p : all) {
      EXPECT_TRUE(Exists(p)) << p;
      EXPECT_FALSE(Recorded(p)) << p;
    }
  }
}

// k1 and k2 both differ in size from d, and no line appears for k2.
TEST_F(RemovalFix, SizeLinesFollowTheCheckListUntilItEnds) {
  std::string d = tree.File("d", "abc");
  std::string k1 = tree.File("k1", "abcd");
  std::string k2 = tree.File("k2", "abcd");
  qtest::CapturedLines lines;
  EXPECT_EQ(Fix(Paths({k1, k2}), Paths({d})).error, kFilesChanged);
  // Delete list first; the second size ends the check.
  EXPECT_EQ(lines.Lines(), (std::vector<std::string>{"3", "4"}));
  EXPECT_TRUE(Exists(d));
}

TEST_F(RemovalFix, FileSystemErrorsAndNonPathsEndTheFixBeforeAnyDeletion) {
  std::string d = tree.File("d", "hello");
  std::string k = tree.File("k", "hello");
  std::string missing = tree.Path("missing");
  {
    qtest::CapturedLines lines;
    // d's size line comes out first; then opening the missing kept file fails, with the error in
    // the form open, path, system message.
    quorrin::FixResult r = Fix(Paths({missing, k}), Paths({d}));
    EXPECT_EQ(r.error, "open " + missing + ": No such file or directory");
    EXPECT_EQ(lines.Lines(), (std::vector<std::string>{"5"}));
  }
  {
    // An absent keep entry must give an error other than kFilesChanged.
    std::vector<FixPath> keep = {k, std::nullopt};
    quorrin::FixResult r = Fix(keep, Paths({d}));
    EXPECT_NE(r.error, "");
    EXPECT_NE(r.error, kFilesChanged);
  }
  {
    // A NUL must not shorten the path to an existing file.
    quorrin::FixResult r = Fix(Paths({k}), Paths({d + std::string(1, '\0') + "x"}));
    EXPECT_NE(r.error, "");
    EXPECT_NE(r.error, kFilesChanged);
  }
  EXPECT_TRUE(Exists(d));
  EXPECT_FALSE(Recorded(d));
}

// With both lists empty nothing is checked or printed, and the answer is the current record as
// JSON. Both locks are held while the comparison is made, so the record stays put during it.
TEST_F(RemovalFix, EmptyListsAnswerTheRecordUnchanged) {
  qtest::CapturedLines lines;
  quorrin::FixResult r = Fix({}, {});
  ASSERT_EQ(r.error, "");
  quorrin::EngineState& e = quorrin::Engine();
  std::lock_guard<std::mutex> record(e.recordLock);
  std::lock_guard<std::mutex> status(e.statusLock);
  EXPECT_EQ(r.record, quorrin::ToJson(e.duplicateBinaryData));
  EXPECT_TRUE(lines.Lines().empty());
}

// The second answer also lists the first fix's deletion, so the record builds up across calls.
TEST_F(RemovalFix, TwoFixesInARowAreBothRecorded) {
  std::string a = tree.File("a/keep", "first group");
  std::string ad = tree.File("a/copy", "first group");
  std::string b = tree.File("b/keep", "second");
  std::string bd = tree.File("b/copy", "second");
  ASSERT_EQ(Fix(Paths({a}), Paths({ad})).error, "");
  quorrin::FixResult r = Fix(Paths({b}), Paths({bd}));
  ASSERT_EQ(r.error, "");
  nlohmann::json deleted = AnsweredDeleted(r);
  EXPECT_EQ(deleted.at(ad), 1);
  EXPECT_EQ(deleted.at(bd), 1);
}

// A repeated path is removed once, and its count stays 1.
TEST_F(RemovalFix, PathTwiceOnTheDeleteListIsRemovedAndRecordedOnce) {
  std::string k = tree.File("k", "hello");
  std::string d = tree.File("d", "hello");
  quorrin::FixResult r = Fix(Paths({k}), Paths({d, d}));
  ASSERT_EQ(r.error, "");
  EXPECT_FALSE(Exists(d));
  EXPECT_EQ(AnsweredDeleted(r).at(d), 1);
}

// Unlink stand-ins for the cases the system cannot be made to produce.
std::string refusedPath;
// Passed to Fix in place of unlink: it fails with EPERM for refusedPath and removes every other
// path normally.
int RefusingUnlink(const char* path) {
  if (refusedPath == path) {
    errno = EPERM;
    return -1;
  }
  return ::unlink(path);
}

// Makes a folder refuse removals of its entries: no write right for a user,
// the immutable flag for root. Undone when the object goes.
class LockedFolder {
 public:
  // For a non-root user, dropping the folder's write right is enough. Root is not stopped by
  // modes, so the immutable flag is tried instead. locked_ records whether either step took
  // effect.
  explicit LockedFolder(std::string dir) : dir_(std::move(dir)) {
    if (::geteuid() != 0) {
      locked_ = ::chmod(dir_.c_str(), 0555) == 0;
      return;
    }
    immutable_ = SetImmutable(true);
    locked_ = immutable_;
  }
  // Clears the immutable flag only if this object set it, then restores a writable mode so the
  // tree can be removed.
  ~LockedFolder() {
    if (immutable_) SetImmutable(false);
    ::chmod(dir_.c_str(), 0755);
  }
  bool locked() const { return locked_; }

 private:
  // Reads the folder's inode flags, sets or clears FS_IMMUTABLE_FL, and writes them back. Returns
  // false if the open or either ioctl fails.
  bool SetImmutable(bool on) {
    int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
  }
  std::string dir_;
  // Set only when this object turned the flag on, so the destructor clears only what it set.
  bool immutable_ = false;
  bool locked_ = false;
};

// One copy sits in a folder whose removals are refused. The call still succeeds: the refused copy
// stays and is left out of DeletedFiles, and the other copy is removed.
TEST_F(RemovalFix, RefusedRemovalLeavesTheFileAndTheCallSucceeds) {
  std::string k = tree.File("free/keep", "hello");
  std::string gone = tree.File("free/copy", "hello");
  std::string stays = tree.File("locked/copy", "hello");
  std::string probe = tree.File("locked/probe", "x");
  quorrin::FixResult r;
  {
    LockedFolder locked(tree.Path("locked"));
    // The probe shows whether the lock really holds. If probe can still be unlinked, the system
    // allows removals here, so RefusingUnlink produces the refusal instead.
    if (locked.locked() && ::unlink(probe.c_str()) != 0) {
      r = Fix(Paths({k}), Paths({stays, gone}));
    } else {
      // The system lets us remove anything here: refuse through the stand-in.
      refusedPath = stays;
      // refusedPath is cleared right after, so the global only matters for this one call.
      r = Fix(Paths({k}), Paths({stays, gone}), RefusingUnlink);
      refusedPath.clear();
    }
  }
  ASSERT_EQ(r.error, "");
  EXPECT_TRUE(Exists(stays));
  EXPECT_FALSE(Exists(gone));
  nlohmann::json deleted = AnsweredDeleted(r);
  EXPECT_FALSE(deleted.contains(stays));
  EXPECT_EQ(deleted.at(gone), 1);
}

// The test sets swapFrom and SwappingUnlink clears it after the first rename, so the swap happens
// only once.
std::string swapFrom, swapOnto;
// Before the first removal, replaces another file of the delete list by a new
// file of the same size and content, as a user's program might.
int SwappingUnlink(const char* path) {
  // The rename runs on the first call, before anything is removed, so d2 is already replaced when
  // its own removal comes.
  if (!swapFrom.empty()) {
    std::rename(swapFrom.c_str(), swapOnto.c_str());
    swapFrom.clear();
  }
  return ::unlink(path);
}

// The new file matches d2 in size and content. The test still expects d2 to survive and stay out
// of the record, so equal content does not let Fix remove a file swapped in after its comparison.
TEST_F(RemovalFix, FileReplacedAfterTheComparisonIsNotRemoved) {
  std::string k = tree.File("k", "hello");
  std::string d1 = tree.File("d1", "hello");
  std::string d2 = tree.File("d2", "hello");
  swapFrom = tree.File("new", "hello");
  swapOnto = d2;
  quorrin::FixResult r = Fix(Paths({k}), Paths({d1, d2}), SwappingUnlink);
  // Cleared here too, in case Fix never called the hook, so the pending swap cannot affect later
  // code.
  swapFrom.clear();
  ASSERT_EQ(r.error, "");
  EXPECT_FALSE(Exists(d1));
  EXPECT_TRUE(Exists(d2));
  nlohmann::json deleted = AnsweredDeleted(r);
  EXPECT_EQ(deleted.at(d1), 1);
  EXPECT_FALSE(deleted.contains(d2));
}

}  // namespace
