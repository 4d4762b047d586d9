// A cache of the password and group databases' answers.
#include "owner_names.h"

#include <cerrno>
#include <grp.h>
#include <mutex>
#include <pwd.h>
#include <unordered_map>
#include <vector>

namespace
{

// Two maps keep the name found for each number, under one lock that is held through the database
// call too, so threads asking at once wait for one lookup rather than repeat it.
std::mutex lock;
std::unordered_map<uid_t, std::string> users;
std::unordered_map<gid_t, std::string> groups;

} // namespace

std::string user_name(uid_t uid)
{
	std::lock_guard<std::mutex> hold(lock);
	auto it = users.find(uid);
	if (it != users.end())
		return it->second;
	std::vector<char> buf(1024);
	std::string name;
	for (;;) {
		struct passwd entry, *found = nullptr;
		int err = getpwuid_r(uid, &entry, buf.data(), buf.size(), &found);
		// The buffer doubles from 1024 bytes to at most 1 MiB; if that is still too small, the
		// name stays empty.
		if (err == ERANGE && buf.size() < (1u << 20)) {
			buf.resize(buf.size() * 2);
			continue;
		}
		if (!err && found)
			name = found->pw_name;
		break;
	}
	// An empty answer is kept too, so a number without a name is not looked up again.
	users.emplace(uid, name);
	return name;
}

std::string group_name(gid_t gid)
{
	std::lock_guard<std::mutex> hold(lock);
	auto it = groups.find(gid);
	if (it != groups.end())
		return it->second;
	std::vector<char> buf(1024);
	std::string name;
	for (;;) {
		struct group entry, *found = nullptr;
		int err = getgrgid_r(gid, &entry, buf.data(), buf.size(), &found);
		if (err == ERANGE && buf.size() < (1u << 20)) {
			buf.resize(buf.size() * 2);
			continue;
		}
		if (!err && found)
			name = found->gr_name;
		break;
	}
	groups.emplace(gid, name);
	return name;
}
