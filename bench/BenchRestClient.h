#pragma once
// The REST API over one HTTPS connection kept alive, as a provider's
// program would hold it: libcurl, the key as a bearer token, the answer's
// body and head kept for the caller.

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <strings.h>

#include <sstream>
#include <stdexcept>
#include <string>

namespace benchrest {

using nlohmann::json;

inline size_t keepText(char* data, size_t size, size_t n, void* out)
{
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

class RestClient {
public:
    RestClient(const std::string& base, const std::string& key) : _base(base)
    {
        _curl = curl_easy_init();
        _headers = curl_slist_append(_headers, ("Authorization: Bearer " + key).c_str());
        _headers = curl_slist_append(_headers, "Content-Type: application/json");
        curl_easy_setopt(_curl, CURLOPT_HTTPHEADER, _headers);
        // The service's certificate is the test's self-signed one, on loopback.
        curl_easy_setopt(_curl, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(_curl, CURLOPT_SSL_VERIFYHOST, 0L);
        curl_easy_setopt(_curl, CURLOPT_WRITEFUNCTION, keepText);
        curl_easy_setopt(_curl, CURLOPT_WRITEDATA, &body);
        curl_easy_setopt(_curl, CURLOPT_HEADERFUNCTION, keepText);
        curl_easy_setopt(_curl, CURLOPT_HEADERDATA, &head);
        curl_easy_setopt(_curl, CURLOPT_TIMEOUT, 60L);
    }
    ~RestClient()
    {
        curl_slist_free_all(_headers);
        curl_easy_cleanup(_curl);
    }
    RestClient(const RestClient&) = delete;
    RestClient& operator=(const RestClient&) = delete;

    // The status of one request; the answer in body and head.
    long call(const char* method, const std::string& path, const json& data = nullptr)
    {
        body.clear();
        head.clear();
        const std::string url = _base + path, text = data.is_null() ? std::string() : data.dump();
        curl_easy_setopt(_curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(_curl, CURLOPT_CUSTOMREQUEST, method);
        if (data.is_null()) {
            curl_easy_setopt(_curl, CURLOPT_POSTFIELDS, nullptr);
            curl_easy_setopt(_curl, CURLOPT_HTTPGET, 1L);
            curl_easy_setopt(_curl, CURLOPT_CUSTOMREQUEST, method);
        } else {
            curl_easy_setopt(_curl, CURLOPT_POSTFIELDS, text.c_str());
            curl_easy_setopt(_curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(text.size()));
        }
        const CURLcode rc = curl_easy_perform(_curl);
        long status = 0;
        curl_easy_getinfo(_curl, CURLINFO_RESPONSE_CODE, &status);
        if (rc != CURLE_OK)
            throw std::runtime_error(std::string(method) + " " + path + ": " + curl_easy_strerror(rc));
        return status;
    }

    // The path below the API of the answer's Location header.
    std::string location(const std::string& below) const
    {
        std::istringstream lines(head);
        for (std::string line; std::getline(lines, line);) {
            if (line.size() < 9 || strncasecmp(line.c_str(), "location:", 9) != 0)
                continue;
            const size_t at = line.find(below);
            if (at == std::string::npos)
                break;
            std::string path = line.substr(at);
            path.erase(path.find_last_not_of("\r\n ") + 1);
            return path;
        }
        throw std::runtime_error("no Location with " + below + ": " + head);
    }

    std::string body, head;

private:
    std::string _base;
    CURL* _curl = nullptr;
    curl_slist* _headers = nullptr;
};

} // namespace benchrest
