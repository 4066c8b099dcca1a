#pragma once
// The panel's own mails as the spooler and the SMTP transport send them, on
// both database backends: PanelMailFixture.h's database with the database
// pool, one job-queue worker and cURL on the fixture's own loop, all ended
// in the reverse order of their start.

#include "PanelMailFixture.h"

#include "server/Process/QvServerJobQueue.h"

#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Http/cURLpp.h"

#include <memory>

namespace panelmailtest {

class MailQueueDb : public PanelMailDb {
protected:
    void SetUp() override
    {
        PanelMailDb::SetUp();
        DbPool::init("", backend->database(), backend->user() ? backend->user() : "",
                     backend->password() ? backend->password() : "", backend->driverName(), backend->options(),
                     QV_DB_DRIVER_BUILD_DIR);
        queue = std::make_unique<QvServerJobQueue>(&lt.loop, 1, 1, 1);
        queue->run([] { return std::make_unique<QvServerJobQueueWorker>(); });
        cURLpp::init(nullptr, 3);
        cURLpp::init(&lt.loop, 3);
    }
    void TearDown() override
    {
        queue.reset();
        cURLpp::cleanup();
        DbPool::cleanup();
        PanelMailDb::TearDown();
    }

    MailLoop lt;
    std::unique_ptr<QvServerJobQueue> queue;
};

} // namespace panelmailtest
