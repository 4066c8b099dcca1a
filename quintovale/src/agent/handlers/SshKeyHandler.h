#pragma once
// The agent's commands for the authorized SSH keys of a web space:
// QV.ssh.key.list, .add, .edit and .del on <path>/.ssh/authorized_keys of
// the web space's system user. Entries the panel wrote stand under a marker
// line "#!QV <comment>"; every entry is addressed by its identifier
// (AuthorizedKeysLine::getHash).
//
// Files are opened, created and replaced as the web space's user
// (UidSwitchGuard), so that the user's own rights bound what the agent does
// there; `.ssh` or the key file being a symbolic link, or the key file
// being no regular file, is refused. A change (add, edit, remove) holds its
// key file's turn for its whole run, so two changes of one file on two
// workers cannot lose one another; a listing takes none.
//
// Static functions only; the commands run on the agent's job-queue workers.

#include <nlohmann/json_fwd.hpp>

#include <string>

class AtomicFileChange;
class QvcpRequest;
class QvcpRouter;

class SshKeyHandler {
public:
    // A key file larger than this is not read: the web space's user could
    // otherwise have the agent read and send any amount.
    static constexpr long kMaxKeyFileSize = 1 << 20;

    static void addRoutes(QvcpRouter& router);

    static void list(QvcpRequest& request, nlohmann::json& data);
    static void add(QvcpRequest& request, nlohmann::json& data);
    static void edit(QvcpRequest& request, nlohmann::json& data);
    static void remove(QvcpRequest& request, nlohmann::json& data);
};

// Copies the file's lines into its new content, replacing each entry whose
// identifier is `identifier` (with its marker line) by `replacement` and a
// newline, or dropping it when `replacement` is empty; true when one
// matched. Neither saves nor closes the file. Throws on a read or write
// error, and on content beyond SshKeyHandler::kMaxKeyFileSize.
bool searchReplace(AtomicFileChange& file, const std::string& identifier, const std::string& replacement);
