// The folder overlap test behind /path/verify/ and the folder-picker program behind
// /selectfolder/.
#pragma once

#include <string>
#include <string_view>

#include "quorrin/paths.h"

namespace qmain {

using quorrin::PathRules;

// The rules of the system we run on.
PathRules HostRules();

// A path lower-cased (Unicode simple lower-case mapping per code point; bytes that
// are not valid UTF-8 pass unchanged) and lexically cleaned once, so that a list
// of n folders costs n preparations rather than n^2.
struct FolderKey {
  std::string lower;  // decides which path is the base (fewer bytes)
  std::string clean;  // lower, cleaned by the rules
};

FolderKey MakeFolderKey(std::string_view path, PathRules rules = HostRules());

// True when one folder is the other or lies inside it, decided lexically without
// looking at the disk: the shorter lower-cased path (s1 on a tie) is the base, and
// the other overlaps it when its path relative to the base exists and does not
// begin with "..".
bool contains(std::string_view s1, std::string_view s2, PathRules rules = HostRules());
bool contains(const FolderKey& k1, const FolderKey& k2, PathRules rules = HostRules());

// The lexical clean of folder paths (Posix rules by default, as on this host).
using quorrin::CleanPath;

// Result of the folder picker: its standard output byte for byte when it ran and
// exited with status 0; otherwise ok is false and error says why.
struct PickerResult {
  bool ok = false;
  std::string output;
  std::string error;
};

// Runs "SelectFolder.exe", looked up on the executable search path, with no
// arguments, an empty standard input and its standard error discarded, and waits
// for it to exit.
PickerResult RunFolderPicker();

}  // namespace qmain
