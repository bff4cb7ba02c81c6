#pragma once

#include <QString>

#include <sys/types.h>

// The account name of uid as texts for the user name it, or "user <uid>" for a uid without an
// account.
QString userName(uid_t uid);

// The name of group gid, or its number for a gid without one.
QString groupName(gid_t gid);
