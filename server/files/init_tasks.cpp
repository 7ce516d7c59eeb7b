/*
 * Builds the task catalogue: for each feature directory, walks <feature>/tasks recursively and
 * maps the base name of every .yml entry to its cleaned path. Names are visited depth first in
 * byte order and features in the order given, so when two files share a base name the one visited
 * last wins. Entries are lstat'ed, so symbolic links are never followed, and a link named x.yml is
 * recorded like a file. Any open or lstat failure stops the walk and fails the whole call.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "server/files/os_error.h"
#include "server/files/read_task.h"
#include "support/text_form.h"

namespace files {
namespace {

support::Result<std::vector<std::string>> SortedNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return support::Fail(OsError("open", dir, errno));
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  // Sorting makes the visit order independent of the directory's storage order, which decides
  // which duplicate wins.
  std::sort(names.begin(), names.end());
  return names;
}

// Visits `path` (already lstat'ed into `st`), depth first, in byte order.
support::Status Walk(const std::string& path, const struct stat& st, types::StringMap& catalogue) {
  if (!S_ISDIR(st.st_mode)) {
    const std::size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = base.rfind('.');
    // Only the last extension counts and the match is case-sensitive: "a.b.yml" is stored as
    // "a.b", "a.YML" is ignored, and a file named ".yml" gets the empty key.
    if (dot != std::string::npos && base.substr(dot) == ".yml")
      catalogue[base.substr(0, dot)] = path;
    return {};
  }
  auto names = SortedNames(path);
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    const std::string child = CleanPath(path + "/" + name);
    struct stat cst {};
    if (::lstat(child.c_str(), &cst) != 0) return support::Fail(OsError("lstat", child, errno));
    if (auto status = Walk(child, cst, catalogue); !status) return status;
  }
  return {};
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    // A ".." cancels the previous real part; at the root it is dropped ("/../a" gives "/a"), while
    // leading ones in a relative path are kept ("a/../../b" gives "../b").
    if (part == ".." && !parts.empty() && parts.back() != "..") {
      parts.pop_back();
    } else if (part != ".." || !rooted) {
      parts.push_back(part);
    }
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  // An empty result, as from "a/..", becomes ".".
  return out.empty() ? "." : out;
}

support::Result<types::StringMap> InitTasks(const std::vector<std::string>& features) {
  types::StringMap catalogue;
  for (const std::string& feature : features) {
    // Each feature names a directory whose tasks live in its tasks subdirectory; a missing one
    // fails the whole call.
    const std::string root = feature + "/tasks";
    struct stat st {};
    support::Status status = ::lstat(root.c_str(), &st) == 0
                                 ? Walk(root, st, catalogue)
                                 : support::Fail(OsError("lstat", root, errno));
    if (!status)
      return support::Fail("Error walking the path " + support::Quote(feature) + ": " +
                           status.error().message + "\n");
  }
  return catalogue;
}

}  // namespace files
