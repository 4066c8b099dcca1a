#include "main/ConfigItems.h"

#include <string>

namespace ConfigItems {

std::list<Configuration::cfgItems> mainProgram()
{
    // The agent connects to its own supervisor's abstract socket; "#pid#"
    // becomes the supervisor's process id.
    static const std::string internalServer = std::string("socket:") + '\0' + "qvclient-internal-#pid#";
    return {
        {"base_path", "", 1, false},
        {"pid_file", "/var/run/quintovale/quintovale.pid", 1, false},
        {"log_file", "/var/log/quintovale/quintovale.log", 1, false},
        {"log_level", "info", 1, false},
        {"resource_path", "/usr/share/quintovale", 1, false},
        // The panel's translated texts: <path>/<language>/LC_MESSAGES/quintovale.mo.
        {"locale_path", "/usr/share/locale", 1, false},
        {"library_path", "/usr/lib/quintovale", 1, false},
        {"libexec_path", "/usr/lib/quintovale", 1, false},
        // The certificate modules' directory; empty: <libexec_path>/tls.
        {"tls_module_path", "", 1, false},
        {"user", "quintovale", 1, false},
        {"group", "quintovale", 1, false},
        {"terminal", "all", 1, false},
        {"db_driver", "sqlite", 1, false},
        {"db_name", "/var/lib/quintovale/quintovale.db", 1, false},
        {"db_host", "localhost", 1, false},
        {"db_user", "", 1, false},
        {"db_password", "", 1, false},
        {"db_options", "", 1, false},
        {"http_socket", "socket:/var/run/quintovale/quintovale.http.sock", 1, true},
        {"http_ssl_socket", "*:8443", 1, true},
        {"http_access_log", "/var/log/quintovale/access.log", 1, false},
        {"http_htdocs_path", "/var/lib/quintovale/htdocs", 1, false},
        // The pictures of the contracts' sites the panel rendered.
        {"screenshot_cache_path", "/var/cache/quintovale/screenshots", 1, false},
        {"http_read_timeout", "10", 1, false},
        {"http_keepalive_timeout", "15", 1, false},
        {"http_keepalive_requests", "100", 1, false},
        {"http_max_connections", "100", 1, false},
        {"http_ssl_certificate", "/etc/quintovale/sslcert.pem", 1, false},
        {"http_ssl_keylog", "", 1, false},
        {"http_redirect", "", 3, true},
        {"http_rewrite", "", 2, true},
        {"http_canonical_host", "", 1, false},
        {"http_canonical_redirect", "", 1, false},
        {"http_nonssl_redirect", "", 1, false},
        {"http_hsts_time", "", 1, false},
        {"http_proxy_ip_from", "", 1, false},
        {"http_proxy_ip_header", "", 1, false},
        {"http_proxy_url", "", 1, false},
        {"http_url_prefix", "/quintovale", 1, false},
        {"http_cors_origin", "", 1, true},
        {"qvcp_local", "socket:/var/run/quintovale/quintovale.sock", 1, true},
        {"qvcp_local_mode", "0666", 1, false},
        {"qvcp_socket", "*:788", 1, true},
        {"qvcp_data_port_offset", "1", 1, false},
        {"qvcp_ssl_certificate", "/etc/quintovale/qvcp.pem", 1, false},
        {"qvcp_ssl_ca", "/etc/quintovale/qvcp-ca.pem", 1, false},
        {"server", internalServer, 1, false},
        {"host_id", "localhost", 1, false},
        // "yes": the agent reports the loopback interface's addresses with
        // the host's others, so that web and mail can be set up on
        // 127.0.0.1 (a development host); a server leaves it at "no".
        {"offer_loopback", "no", 1, false},
        // Seconds a request waits for its agent's answer; tests shorten it.
        {"qvcp_task_timeout", "30", 1, false},
        // Mails of one customer the mail spool hands over in a minute at
        // most (a mass mail drains at this pace; 0: no bound).
        {"spool_mails_per_minute", "120", 1, false},
        // Mails the spool sends over one SMTP connection before it ends it.
        {"spool_mails_per_connection", "100", 1, false},
        // Seconds a user's effective rights are kept between requests: the
        // bound for a right written outside this service (0: not kept).
        {"rights_cache_seconds", "5", 1, false},
        // The agent's caches of application installers and of the
        // applications' data they fetch.
        {"app_installer_cache", "/var/cache/quintovale/installer", 1, false},
        {"app_data_cache", "/var/cache/quintovale/downloads", 1, false},
        // The application repository operated for this host (an https URL
        // prefix) and a PEM file of the CAs that issue its certificate;
        // installers from elsewhere are checked against the system's CAs.
        {"app_repository", "", 1, false},
        {"app_repository_ca", "", 1, false},
        // Bytes one file-manager upload may have at most (its Content-Length).
        {"http_upload_max_size", "1073741824", 1, false},
    };
}

} // namespace ConfigItems
