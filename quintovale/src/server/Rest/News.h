#pragma once
// News feeds of the caller's customer (list, create, read, change, delete,
// fetch now) and the caller's own news (list, confirm one).

#include <nlohmann/json_fwd.hpp>

class HttpRequest;
class HttpRouter;
class QvServerJobQueue;

namespace RestApi1 {

class News {
public:
    // The fetch-now route hands its feed to the fetch cycle on queue.
    static unsigned addRoutes(HttpRouter& router, QvServerJobQueue* queue);
    static void getNewsfeedList(HttpRequest& request);
    static void postNewsfeed(HttpRequest& request, nlohmann::json& body);
    static void getNewsfeed(HttpRequest& request);
    static void patchNewsfeed(HttpRequest& request, nlohmann::json& body);
    static void delNewsfeed(HttpRequest& request);
    // Answers at once; the outcome shows later in the feed's state.
    static void forceFetchNewsfeed(QvServerJobQueue* queue, HttpRequest& request);
    static void getMyNews(HttpRequest& request);
    static void confirmMyNews(HttpRequest& request);
};

} // namespace RestApi1
