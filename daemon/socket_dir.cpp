// The directory wyeventd listens in: whoever may change it, or any directory
// above it, may swap the socket and act as the daemon.
#include <errno.h>
#include <glib.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "daemon.h"

namespace wyd {

namespace {

std::string mode_text(mode_t mode) {
  g_autofree gchar *s = g_strdup_printf("%04o", static_cast<unsigned>(mode & 07777));
  return s;
}

// Ours or root's, and changed by no one else (unless sticky, where others
// may not rename what is ours).
bool closed_to_others(const struct stat &st) {
  return (st.st_uid == getuid() || st.st_uid == 0) &&
         (!(st.st_mode & (S_IWGRP | S_IWOTH)) || (st.st_mode & S_ISVTX));
}

// Every directory above dir that exists, as given and as it resolves.
bool parents_closed(const std::string &dir, std::string *why) {
  g_autofree gchar *at = g_path_get_dirname(dir.c_str());
  for (;;) {
    struct stat st;
    if (lstat(at, &st) == 0) {
      // A link another may change is as good as their directory.
      if (S_ISLNK(st.st_mode) && st.st_uid != getuid() && st.st_uid != 0) {
        *why = std::string("its parent ") + at + " is a symbolic link of uid " +
               std::to_string(st.st_uid);
        return false;
      }
      g_autofree gchar *real = realpath(at, nullptr);
      for (gchar *r = g_strdup(real ? real : at); r;) {
        struct stat rs;
        if (stat(r, &rs) == 0 && !closed_to_others(rs)) {
          *why = std::string("its parent ") + r + " (uid " + std::to_string(rs.st_uid) + ", mode " +
                 mode_text(rs.st_mode) + ") may be changed by others than uid " +
                 std::to_string(getuid()) + " and root";
          g_free(r);
          return false;
        }
        gchar *up = std::string_view(r) == "/" ? nullptr : g_path_get_dirname(r);
        g_free(r);
        r = up;
      }
    }
    if (std::string_view(at) == "/" || std::string_view(at) == ".") return true;
    gchar *up = g_path_get_dirname(at);
    g_free(at);
    at = up;
  }
}

}  // namespace

bool prepare_socket_directory(const std::string &dir, std::optional<gid_t> group,
                              std::string *why) {
  if (!parents_closed(dir, why)) return false;
  if (g_mkdir_with_parents(dir.c_str(), 0750) != 0) {
    *why = std::string("cannot make it: ") + g_strerror(errno);
    return false;
  }
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *why = "it is not a directory";
    return false;
  }
  if (!closed_to_others(st)) {
    *why = "(uid " + std::to_string(st.st_uid) + ", mode " + mode_text(st.st_mode) +
           ") may be changed by others than uid " + std::to_string(getuid()) + " and root";
    return false;
  }
  if (!group) return true;
  // Members of the group must reach the socket: the directory is the
  // group's (setgid, so the socket is too) or open to all.
  const bool reachable = (st.st_gid == *group && (st.st_mode & S_IXGRP)) || (st.st_mode & S_IXOTH);
  if (reachable) return true;
  if (st.st_uid != getuid()) {
    *why = "(group " + std::to_string(st.st_gid) + ", mode " + mode_text(st.st_mode) +
           ") is not one members of group " + std::to_string(*group) +
           " may enter, and it is not uid " + std::to_string(getuid()) + "'s to change";
    return false;
  }
  if (chown(dir.c_str(), static_cast<uid_t>(-1), *group) != 0 || chmod(dir.c_str(), 02750) != 0) {
    *why = "cannot give it to group " + std::to_string(*group) +
           " (setgid, 2750): " + g_strerror(errno) +
           " (the daemon's uid must be root or a member of the group)";
    return false;
  }
  return true;
}

}  // namespace wyd
