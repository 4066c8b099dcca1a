// Parked HTTP requests and a web session's upload registry.

#include "TransferRig.h"

#include "server/Agents/HttpUploadStorage.h"

#include <nlohmann/json.hpp>

namespace parkedrequest_test {

using namespace transfertest;
using nlohmann::json;

// An error reported for a parked request reaches the browser with its status
// where the browser can act on it, as 500 otherwise; the task is gone.
TEST(ParkedRequest, AbortStatusMapping)
{
    Rig rig;
    rig.parkRequests(QvcpHttpStorage::Download);
    const std::vector<std::pair<int, int>> rows = {
        {400, 400}, {401, 401}, {404, 404}, {503, 503}, {403, 500}, {500, 500}, {409, 500}};
    for (const auto& [reported, answered] : rows) {
        const size_t n = rig.parkedCount() + 1;
        Browser browser(rig.http.port);
        ASSERT_TRUE(browser.send("GET /x HTTP/1.1\r\nHost: t\r\n\r\n"));
        Parked task;
        ASSERT_TRUE(rig.waitParked(n, &task));
        rig.onLoop([&] {
            QvcpTask::getTask(task.id)->abort(static_cast<Qvcp::Status>(reported), "agent says no");
            return 0;
        });
        auto a = browser.answer();
        EXPECT_EQ(a.status, answered) << reported;
        EXPECT_NE(a.body.find("agent says no"), std::string::npos) << reported;
        EXPECT_FALSE(QvcpTask::hasTask(task.id));
    }
}

// Without a timeout a parked request waits for its answer however long it
// takes; any positive timeout is 30 seconds.
TEST(ParkedRequest, TimeoutArming)
{
    Rig rig;
    rig.parkRequests(QvcpHttpStorage::Download, 0);
    Browser browser(rig.http.port);
    ASSERT_TRUE(browser.send("GET /x HTTP/1.1\r\nHost: t\r\n\r\n"));
    Parked task;
    ASSERT_TRUE(rig.waitParked(1, &task));
    // Read without fetching the task, which would disarm it.
    auto deadlineOf = [&](uint32_t id) {
        return rig.onLoop([&] {
            std::lock_guard<std::mutex> lock(QvcpTask::_listMtx);
            return QvcpTask::_tasksList.at(id)->deadline.load();
        });
    };
    EXPECT_EQ(deadlineOf(task.id), 0);
    rig.onLoop([&] {
        auto* t = dynamic_cast<QvcpHttpStorage*>(QvcpTask::getTask(task.id));
        t->response.setStatus(Http::NO_CONTENT);
        t->request->answer(t->response);
        t->complete();
        return 0;
    });
    EXPECT_EQ(browser.answer().status, 204);
    EXPECT_FALSE(QvcpTask::hasTask(task.id));

    rig.parkRequests(QvcpHttpStorage::Download, 5.5);
    Browser second(rig.http.port);
    const int64_t before = time(nullptr);
    ASSERT_TRUE(second.send("GET /x HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(rig.waitParked(2, &task));
    int64_t due = deadlineOf(task.id);
    EXPECT_GE(due, before + 30);
    EXPECT_LE(due, before + 32);
}

TEST(HttpUploadStorage, Records)
{
    HttpUploadStorage uploads;
    uploads.addUpload(1, "/a", 10, "");
    uploads.addUpload(1, "/other", 99, "k"); // the first record stays
    uploads.addUpload(2, "/b", 4, "label");
    {
        uploads.lock();
        json a = HttpUploadStorage::toJson(uploads.getUploads().at(1));
        json b = HttpUploadStorage::toJson(uploads.getUploads().at(2));
        uploads.unlock();
        EXPECT_EQ(a["name"], "/a");
        EXPECT_EQ(a["status"], "requested");
        EXPECT_FALSE(a.contains("key"));
        EXPECT_EQ(b["key"], "label");
    }
    EXPECT_TRUE(uploads.uploadExists("/a"));
    uploads.prepared(1);
    uploads.update(1, 4);
    uploads.update(7, 4); // unknown: nothing
    uploads.lock();
    EXPECT_EQ(HttpUploadStorage::toJson(uploads.getUploads().at(1))["status"], "uploading");
    uploads.unlock();
    uploads.update(1, 6);
    uploads.lock();
    const auto& done = uploads.getUploads().at(1);
    EXPECT_EQ(HttpUploadStorage::toJson(done)["status"], "finished");
    EXPECT_GE(done.expiry, static_cast<int64_t>(time(nullptr)) + 59);
    uploads.unlock();
    // A finished upload no longer blocks its path; it outlives cleanup(false)
    // until its expiry and goes with cleanup(true).
    EXPECT_FALSE(uploads.uploadExists("/a"));
    uploads.cleanup(false);
    uploads.lock();
    EXPECT_EQ(uploads.getUploads().size(), 2u);
    uploads.unlock();
    uploads.cleanup(true);
    uploads.lock();
    EXPECT_EQ(uploads.getUploads().size(), 1u);
    uploads.unlock();
    uploads.abortUpload(2);
    uploads.lock();
    EXPECT_TRUE(uploads.getUploads().empty());
    uploads.unlock();
}

} // namespace parkedrequest_test
