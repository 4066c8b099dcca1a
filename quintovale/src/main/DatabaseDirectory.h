#pragma once
// The directory of an SQLite database is written by the service user: the
// server process runs as that user and writes the database and the journal files
// SQLite makes beside it, and the one-shot commands work as that user too,
// so that no file of theirs is root's.

#include <string>

namespace DatabaseDirectory {

// The directory of a database that is a file (sqlite); empty for another
// driver and for SQLite's names that are no path of their own.
std::string directory(const std::string& driver, const std::string& dbName);

// As root, before the rights are dropped: makes the directory of the
// database when it is missing (its missing parents root's, 0755; the
// directory itself root's with the service group, 1775, so that the user
// writes its own files there and no one else's). An existing directory
// keeps the owner its installation gave it. Nothing for another driver than sqlite.
// Throws std::runtime_error when the directory cannot be made.
void prepare(const std::string& driver, const std::string& dbName, const std::string& user, const std::string& group);

// As the service user: throws std::runtime_error with the fix when the
// directory, or the database file or one of its journal files where it is
// there, cannot be written.
void checkWritable(const std::string& driver, const std::string& dbName, const std::string& user);

} // namespace DatabaseDirectory
