/*
 * Runs a root process under a user's identity and lets scoped blocks return to root. ActAsUser
 * resolves the user's groups into the file globals and applies them through BecomeUser.
 * AsAdministrator raises to root, and its destructor replays those same globals, so it acts only
 * after ActAsUser has succeeded.
 */
#include "platform/Privilege.h"

#include <atomic>
#include <cstdlib>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace Privilege {
namespace {

std::atomic<bool> g_Acting{false};
uid_t g_Uid = 0;
gid_t g_Gid = 0;
std::vector<gid_t> g_Groups;

bool BecomeUser() {
    // Groups and gid change first, because once the effective uid is the user, setgroups and
    // setegid are no longer permitted.
    return ::setgroups(g_Groups.size(), g_Groups.data()) == 0 && ::setegid(g_Gid) == 0 &&
           ::seteuid(g_Uid) == 0;
}

} // namespace

bool ActAsUser(uid_t uid) {
    if (::geteuid() != 0 || uid == 0)
        return true;
    const passwd* pw = ::getpwuid(uid);
    if (!pw)
        return false;
    int n = 64;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    // With more than 64 groups, getgrouplist fails and sets n to the count it needs, and the
    // second call retries with that size.
    if (::getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &n) < 0) {
        groups.resize(static_cast<size_t>(n));
        if (::getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &n) < 0)
            return false;
    }
    groups.resize(static_cast<size_t>(n));
    g_Uid = uid;
    g_Gid = pw->pw_gid;
    g_Groups = std::move(groups);
    if (!BecomeUser())
        return false;
    g_Acting = true;
    return true;
}

bool ActingForUser() {
    return g_Acting;
}

uid_t ActingUser() {
    return g_Acting ? g_Uid : ::geteuid();
}

AsAdministrator::AsAdministrator() {
    if (!g_Acting)
        return;
    if (::seteuid(0) != 0 || ::setegid(0) != 0 || ::setgroups(0, nullptr) != 0)
        std::_Exit(3); // a half-changed identity must not go on
    m_Raised = true;
}

AsAdministrator::~AsAdministrator() {
    if (m_Raised && !BecomeUser())
        std::_Exit(3);
}

} // namespace Privilege
