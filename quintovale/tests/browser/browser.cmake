# The browser application in Debian's headless Chromium, driven by Selenium,
# against the panel started the way `make run` starts it. Screenshots of the
# pages go to test-artifacts/browser/ of the build directory. Debian's
# Python, where python3-selenium is installed.
add_test(NAME WebApp.Browser
  COMMAND ${QV_TEST_LAUNCHER} /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/browser/webapp_browser_test.py
          $<TARGET_FILE:quintovale> ${QV_DB_DRIVER_BUILD_DIR} ${QV_RES_DIR} ${PROJECT_SOURCE_DIR}
          ${CMAKE_BINARY_DIR}/test-artifacts/browser)
set_tests_properties(WebApp.Browser PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900)
# A web-space terminal typed in Chromium, through the panel and its own
# agent to qvterm as a user the test makes.
add_test(NAME WebApp.BrowserTerminal
  COMMAND ${QV_TEST_LAUNCHER} /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/browser/webterm_browser_test.py
          $<TARGET_FILE:quintovale> ${QV_DB_DRIVER_BUILD_DIR} ${QV_RES_DIR} ${PROJECT_SOURCE_DIR}
          ${CMAKE_BINARY_DIR}/test-artifacts/browser-terminal $<TARGET_FILE_DIR:qvterm>)
set_tests_properties(WebApp.BrowserTerminal PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
# The application's views as a person works in them, in Chromium, with
# axe-core from the build's locked npm libraries run in each view.
add_test(NAME WebApp.BrowserViews
  COMMAND ${QV_TEST_LAUNCHER} /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/browser/webapp_views_test.py
          $<TARGET_FILE:quintovale> ${QV_DB_DRIVER_BUILD_DIR} ${QV_RES_DIR} ${PROJECT_SOURCE_DIR}
          ${CMAKE_BINARY_DIR}/test-artifacts/browser-views ${QV_WEBAPP_NODE_MODULES})
set_tests_properties(WebApp.BrowserViews PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
# The application as the administrator, a reseller and a customer: each
# role's menu against its rights, its views with axe-core, acting as a
# customer's user, the creation form of hosting accounts, the dashboard
# following the local agent, markup in every stored name drawn as text.
add_test(NAME WebApp.BrowserRoles
  COMMAND ${QV_TEST_LAUNCHER} /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/browser/webapp_roles_test.py
          $<TARGET_FILE:quintovale> ${QV_DB_DRIVER_BUILD_DIR} ${QV_RES_DIR} ${PROJECT_SOURCE_DIR}
          ${CMAKE_BINARY_DIR}/test-artifacts/browser-roles ${QV_WEBAPP_NODE_MODULES})
set_tests_properties(WebApp.BrowserRoles PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900)
# The administrator's own objects, its reseller's and the reseller's
# customer's (contracts, web spaces, domains, mailboxes, databases), each
# opened from its list and from the search; every link of a customer's
# contract page followed. The agent makes the web spaces below a private
# root with Debian's Apache and PHP-FPM, their users in an /etc of the
# script's own mount namespace, never the machine's.
add_test(NAME WebApp.BrowserRolesDepths
  COMMAND ${QV_TEST_LAUNCHER} /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/browser/webapp_roles_depths_test.py
          $<TARGET_FILE:quintovale> ${QV_DB_DRIVER_BUILD_DIR} ${QV_RES_DIR} ${PROJECT_SOURCE_DIR}
          ${CMAKE_BINARY_DIR}/test-artifacts/browser-roles-depths ${QV_WEBAPP_NODE_MODULES}
          ${CMAKE_CURRENT_BINARY_DIR}/stock-packages)
set_tests_properties(WebApp.BrowserRolesDepths PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
# A reseller's logo and colours on the pages in Chromium, and an uploaded
# SVG that runs none of its script on the panel's origin.
add_test(NAME WebApp.BrowserBranding
  COMMAND ${QV_TEST_LAUNCHER} /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/browser/reseller_branding_test.py
          $<TARGET_FILE:quintovale> ${QV_DB_DRIVER_BUILD_DIR} ${QV_RES_DIR} ${PROJECT_SOURCE_DIR}
          ${CMAKE_BINARY_DIR}/test-artifacts/browser-branding)
set_tests_properties(WebApp.BrowserBranding PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
# A web space's file manager, editor and terminal in Chromium, through the
# panel and its own agent, on files of a user the test makes.
add_test(NAME WebApp.BrowserFiles
  COMMAND ${QV_TEST_LAUNCHER} /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/browser/webapp_files_test.py
          $<TARGET_FILE:quintovale> ${QV_DB_DRIVER_BUILD_DIR} ${QV_RES_DIR} ${PROJECT_SOURCE_DIR}
          ${CMAKE_BINARY_DIR}/test-artifacts/browser-files ${QV_WEBAPP_NODE_MODULES} $<TARGET_FILE_DIR:qvterm>)
set_tests_properties(WebApp.BrowserFiles PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900)
# The web space of a contract on this host, its parts made and removed in
# Chromium; the agent writes below a private root with Debian's Apache and
# PHP-FPM and makes the contract's system user, the test removes it.
add_test(NAME WebApp.BrowserWebspace
  COMMAND ${QV_TEST_LAUNCHER} /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/browser/webapp_webspace_test.py
          $<TARGET_FILE:quintovale> ${QV_DB_DRIVER_BUILD_DIR} ${QV_RES_DIR} ${PROJECT_SOURCE_DIR}
          ${CMAKE_BINARY_DIR}/test-artifacts/browser-webspace ${QV_WEBAPP_NODE_MODULES} $<TARGET_FILE_DIR:qvterm>
          ${CMAKE_CURRENT_BINARY_DIR}/stock-packages)
set_tests_properties(WebApp.BrowserWebspace PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
# A customer's cron job and FTP account, at a desk and on a phone: the
# rows leave "Pending" and the toasts say the work is done once the panel's
# own agent answers, without the page being loaded again.
add_test(NAME WebApp.BrowserWorkDone
  COMMAND ${QV_TEST_LAUNCHER} /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/browser/webapp_work_done_test.py
          $<TARGET_FILE:quintovale> ${QV_DB_DRIVER_BUILD_DIR} ${QV_RES_DIR} ${PROJECT_SOURCE_DIR}
          ${CMAKE_BINARY_DIR}/test-artifacts/browser-work-done ${QV_WEBAPP_NODE_MODULES} $<TARGET_FILE_DIR:qvterm>
          ${CMAKE_CURRENT_BINARY_DIR}/stock-packages)
set_tests_properties(WebApp.BrowserWorkDone PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
# The hosting and server views (mail, databases, certificates, PHP
# settings, backups, DNS templates, a server's IP groups and runtimes) over
# objects whose services this host does not have managed; the agent writes
# below a private root holding Debian's MariaDB configuration.
add_test(NAME WebApp.BrowserMail
  COMMAND ${QV_TEST_LAUNCHER} /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/browser/webapp_mail_test.py
          $<TARGET_FILE:quintovale> ${QV_DB_DRIVER_BUILD_DIR} ${QV_RES_DIR} ${PROJECT_SOURCE_DIR}
          ${CMAKE_BINARY_DIR}/test-artifacts/browser-mail ${QV_WEBAPP_NODE_MODULES}
          ${CMAKE_CURRENT_BINARY_DIR}/stock-packages)
set_tests_properties(WebApp.BrowserMail PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
# The settings view (reseller settings: numbering, colours, logo, the login
# page's notification) and the first-run page confirmed through the
# command line, in Chromium.
add_test(NAME WebApp.BrowserSettings
  COMMAND ${QV_TEST_LAUNCHER} /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/browser/webapp_settings_test.py
          $<TARGET_FILE:quintovale> ${QV_DB_DRIVER_BUILD_DIR} ${QV_RES_DIR} ${PROJECT_SOURCE_DIR}
          ${CMAKE_BINARY_DIR}/test-artifacts/browser-settings ${QV_WEBAPP_NODE_MODULES})
set_tests_properties(WebApp.BrowserSettings PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
# A server's processor, load and network charts, a web space's traffic and
# disk, and the reports view in Chromium, their figure tables against what
# REST answers, with the panel's own agent reporting every second.
add_test(NAME WebApp.BrowserReports
  COMMAND ${QV_TEST_LAUNCHER} /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/browser/webapp_reports_test.py
          $<TARGET_FILE:quintovale> ${QV_DB_DRIVER_BUILD_DIR} ${QV_RES_DIR} ${PROJECT_SOURCE_DIR}
          ${CMAKE_BINARY_DIR}/test-artifacts/browser-reports ${QV_WEBAPP_NODE_MODULES})
set_tests_properties(WebApp.BrowserReports PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
# Hosting plans as the administrator makes them: created, refused at a
# field, changed, an account made on one in the account form, removed after
# the confirmation that names that account; markup in plan names as text;
# a reseller's plans within its own contract.
add_test(NAME WebApp.BrowserPlans
  COMMAND ${QV_TEST_LAUNCHER} /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/browser/webapp_plans_test.py
          $<TARGET_FILE:quintovale> ${QV_DB_DRIVER_BUILD_DIR} ${QV_RES_DIR} ${PROJECT_SOURCE_DIR}
          ${CMAKE_BINARY_DIR}/test-artifacts/browser-plans ${QV_WEBAPP_NODE_MODULES})
set_tests_properties(WebApp.BrowserPlans PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
# A server's IP addresses in Chromium: the addresses each web server
# listens on, the IP groups made of them, a NAT address; what would reach an
# agent is tried on a second server whose agent never logs in.
add_test(NAME WebApp.BrowserServers
  COMMAND ${QV_TEST_LAUNCHER} /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/browser/webapp_servers_test.py
          $<TARGET_FILE:quintovale> ${QV_DB_DRIVER_BUILD_DIR} ${QV_RES_DIR} ${PROJECT_SOURCE_DIR}
          ${CMAKE_BINARY_DIR}/test-artifacts/browser-servers ${QV_WEBAPP_NODE_MODULES})
set_tests_properties(WebApp.BrowserServers PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
# The newsletter counted, tested and sent to an SMTP server of the test's
# own, a news feed's items popped up and confirmed (in German, on a phone),
# a custom section's signed link in its frame, and a server whose agent never
# logs in as a notification in the header, in Chromium.
add_test(NAME WebApp.BrowserNews
  COMMAND ${QV_TEST_LAUNCHER} /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/browser/webapp_news_test.py
          $<TARGET_FILE:quintovale> ${QV_DB_DRIVER_BUILD_DIR} ${QV_RES_DIR} ${PROJECT_SOURCE_DIR}
          ${CMAKE_BINARY_DIR}/test-artifacts/browser-news ${QV_WEBAPP_NODE_MODULES})
set_tests_properties(WebApp.BrowserNews PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
# News feeds and the own menu sections with their links in the settings
# view: a feed refused, added, fetched from an HTTPS server of the test's
# own (once good, once not), changed and removed; a section's link added,
# seen in the menu and its frame, renamed and removed; on a phone in German.
add_test(NAME WebApp.BrowserFeedsLinks
  COMMAND ${QV_TEST_LAUNCHER} /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/browser/webapp_feeds_links_test.py
          $<TARGET_FILE:quintovale> ${QV_DB_DRIVER_BUILD_DIR} ${QV_RES_DIR} ${PROJECT_SOURCE_DIR}
          ${CMAKE_BINARY_DIR}/test-artifacts/browser-feeds-links ${QV_WEBAPP_NODE_MODULES})
set_tests_properties(WebApp.BrowserFeedsLinks PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
# The extension programs in the settings view: a configuration of the site
# builder of the test tree made, refused at a field, changed without its
# passwords and removed, on a desk and in German on a phone, in Chromium.
add_test(NAME WebApp.BrowserExtensions
  COMMAND ${QV_TEST_LAUNCHER} /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/browser/webapp_extensions_test.py
          $<TARGET_FILE:quintovale> ${QV_DB_DRIVER_BUILD_DIR} ${QV_RES_DIR} ${PROJECT_SOURCE_DIR}
          ${CMAKE_BINARY_DIR}/test-artifacts/browser-extensions ${QV_WEBAPP_NODE_MODULES})
set_tests_properties(WebApp.BrowserExtensions PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
# A web space's applications in Chromium: the catalogue from a repository on
# loopback HTTPS through the panel's own update, installations through the
# form made from the installer's variables, their progress and failure as a
# second server's agent (agent_peer) answers, removal after a confirmation,
# on a desk and in German on a phone.
add_test(NAME WebApp.BrowserApps
  COMMAND ${QV_TEST_LAUNCHER} /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/browser/webapp_apps_test.py
          $<TARGET_FILE:quintovale> ${QV_DB_DRIVER_BUILD_DIR} ${QV_RES_DIR} ${PROJECT_SOURCE_DIR}
          ${CMAKE_BINARY_DIR}/test-artifacts/browser-apps ${QV_WEBAPP_NODE_MODULES} $<TARGET_FILE:qv_agent_peer>)
set_tests_properties(WebApp.BrowserApps PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)

# A web space's site-builder sites in Chromium: made on a host of the
# contract, ready once the panel's own agent made the deploy account and the
# site builder of the test tree the site, opened in the builder's editor,
# read in German on a phone and removed; Debian's Apache and PHP-FPM under a
# private root.
add_test(NAME WebApp.BrowserSitebuilder
  COMMAND ${QV_TEST_LAUNCHER} /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/browser/webapp_sitebuilder_test.py
          $<TARGET_FILE:quintovale> ${QV_DB_DRIVER_BUILD_DIR} ${QV_RES_DIR} ${PROJECT_SOURCE_DIR}
          ${CMAKE_BINARY_DIR}/test-artifacts/browser-sitebuilder ${QV_WEBAPP_NODE_MODULES}
          ${CMAKE_CURRENT_BINARY_DIR}/stock-packages)
set_tests_properties(WebApp.BrowserSitebuilder PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)

# Each browser case runs Chromium's processes beside a panel, its agent and
# daemons: a handful of cores while it works. They run as the suite's
# heavy cases (qv_heavy_tests), a few at a time from the start.
get_property(_browser_tests DIRECTORY PROPERTY TESTS)
list(FILTER _browser_tests INCLUDE REGEX "^WebApp[.]Browser")
qv_heavy_tests(TESTS ${_browser_tests})
