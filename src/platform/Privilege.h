#pragma once

#include <sys/types.h>

// A program started as root on a user's behalf (nubitool under pkexec) acts as that user: every
// file it opens, creates or removes is checked against the user's rights. Root is taken back
// only for the operations of the printing system that need the administrator, through
// AsAdministrator, and never while a file named by the user's data is opened.
namespace Privilege {

// Switches the effective user, group and supplementary groups to `uid` (real and saved ids stay
// root, so AsAdministrator can return to root). False when that fails; the process must then
// stop. Without root it changes nothing and returns true.
bool ActAsUser(uid_t uid);
// True after ActAsUser switched to another user.
bool ActingForUser();
// The user this process works for: the one given to ActAsUser, else the effective user.
uid_t ActingUser();

// Root for the life of the object when ActAsUser switched; no-op otherwise. Ends the process
// when the user's identity cannot be restored afterwards.
class AsAdministrator {
public:
    AsAdministrator();
    ~AsAdministrator();
    AsAdministrator(const AsAdministrator&) = delete;
    AsAdministrator& operator=(const AsAdministrator&) = delete;

private:
    bool m_Raised = false;
};

} // namespace Privilege
