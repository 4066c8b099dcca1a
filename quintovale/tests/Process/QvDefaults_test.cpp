// Built-in defaults read from the QVDEFAULTS table, on SQLite and MariaDB.

#include "server/Objects/Core/QvDefaults.h"

#include "DbBackends.h"

#include <gtest/gtest.h>

// Loads a small QVDEFAULTS table through QvDefaults::init and checks which value the getters give:
// the stored one, or the caller's default when the key has no row.
class QvDefaultsTest : public dbbackend::OnBothBackends {};

TEST_P(QvDefaultsTest, ReadsRowsWithTheCallersDefaults)
{
    exec("CREATE TABLE QVDEFAULTS (LD_KEY VARCHAR(100) NOT NULL, LD_VALUE TEXT, PRIMARY KEY (LD_KEY))");
    exec("INSERT INTO QVDEFAULTS (LD_KEY, LD_VALUE) VALUES ('session.timeout', '30abc')");
    exec("INSERT INTO QVDEFAULTS (LD_KEY, LD_VALUE) VALUES ('login.concurrent', NULL)");
    exec("INSERT INTO QVDEFAULTS (LD_KEY, LD_VALUE) VALUES ('mail.spam.prefix', 'SPAM:')");
    // The map is static and init keeps known keys, so values from the other backend's run would
    // otherwise remain.
    QvDefaults::_defaults.clear();
    QvDefaults::init(*conn);

    EXPECT_EQ(QvDefaults::get("beta", nullptr), nullptr);
    EXPECT_STREQ(QvDefaults::get("mail.forwards.limit", "25"), "25");
    EXPECT_STREQ(QvDefaults::get("mail.spam.prefix", "***Suspected SPAM***"), "SPAM:");
    // A NULL value still counts as present: it reads as empty, not as the caller's default, and as
    // the number 0 below.
    EXPECT_STREQ(QvDefaults::get("login.concurrent", nullptr), "");
    EXPECT_EQ(QvDefaults::getUInt32("login.concurrent", "5"), 0u);
    // Leading digits count and the rest is dropped: '30abc' gives 30.
    EXPECT_EQ(QvDefaults::getUInt32("session.timeout", "1800"), 30u);
    EXPECT_EQ(QvDefaults::getUInt32("tls.expireCheck", "3600"), 3600u);
    EXPECT_EQ(QvDefaults::getUInt32("absent", nullptr), 0u);

    // A key already known keeps its value when init runs again.
    exec("UPDATE QVDEFAULTS SET LD_VALUE = 'changed' WHERE LD_KEY = 'mail.spam.prefix'");
    QvDefaults::init(*conn);
    EXPECT_STREQ(QvDefaults::get("mail.spam.prefix", nullptr), "SPAM:");
}

QV_ON_BOTH_BACKENDS(QvDefaultsTest);
