#pragma once
// The agents' answers to the panel's commands ("<command>.status") and the
// few reports named otherwise, each bound to the data object that books it.
// Registered once before the loop runs; the table is read-only afterwards.

class QvcpRouter;

class AgentAnswers {
public:
    AgentAnswers() = delete;
    static void addRoutes(QvcpRouter& router);
};
