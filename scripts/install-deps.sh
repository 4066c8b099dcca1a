#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing the
# system needs. Packages already present are skipped, so a second run is quick.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential g++ cmake ninja-build ccache lld pkg-config flex bison make git
  # libraries of libtessel and the programs
  libev-dev libssl-dev libcurl4-openssl-dev zlib1g-dev libsqlite3-dev
  libmariadb-dev uuid-dev libidn2-dev libunbound-dev libproc2-dev libcrypt-dev
  libpcre2-dev libexpat1-dev liblua5.2-dev nlohmann-json3-dev libsystemd-dev
  libpam0g-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # the linter of the agent's Lua scripts (CTest's "luacheck")
  lua-check
  # the reference peers the benchmarks measure against: the transfer and HTTP
  # benchmarks' server, the HTTP load generator, the certificate client's
  # ACME client
  nginx-light wrk lego
  # run-time data and tools used by the build and the tests
  gettext locales tzdata openssl mariadb-server mariadb-client sqlite3 tinycdb
  python3 python3-websockets python3-cryptography python3-aiosmtpd
  python3-cbor2 python3-requests python3-authlib idn2 pebble openssh-client
  # the API document's check against the OpenAPI 3.1 schema (Debian 12 has
  # no openapi-spec-validator)
  python3-jsonschema
  prometheus wamerican
  xz-utils gzip lua5.2 procps util-linux iproute2 curl
  # a test whose service stopped answering shows where its threads wait
  gdb
  # the installed systemd units' check (systemd-analyze verify)
  systemd
  # the many-hosts tests cut a host off with a firewall in its namespace
  nftables
  # the browser application's fonts, and the browser its tests drive (the
  # panel's pictures of contracts' sites use it too)
  fonts-open-sans fonts-hack-web fonts-materialdesignicons-webfont woff2
  chromium chromium-driver python3-selenium
  # the bundler of the browser application (its libraries come from npm,
  # pinned by quintovale/webapp/package-lock.json; npm itself below)
  esbuild
  # the backup daemon's outside programs and the peers of its tests (vsftpd,
  # the FTPS peer, is unpacked below)
  borgbackup restic openssh-server tar
  # the agent's platform tests: quotas on a loop image, users, a private
  # system bus, journal files
  quota e2fsprogs passwd dbus-daemon systemd-journal-remote
  # the web services the Lua scripts configure, started by the tests
  apache2 apache2-utils php8.2-fpm php8.2-cli php8.2-mysql cron logrotate
  # each web space's hosts served as its own user (prefork with mpm-itk)
  libapache2-mpm-itk
  # the mail services the Lua scripts configure, and the SMTP client of
  # their tests; the panel's mail spool delivers to Postfix's smtp-sink and
  # through its sendmail program
  postfix dovecot-imapd dovecot-pop3d dovecot-lmtpd swaks
  # the autoresponders' Sieve scripts, run by Dovecot's LMTP delivery
  dovecot-sieve
  # the sender rewriting (SRS) of forwarded mail, asked by Postfix
  postsrsd
  # the validating resolver that outgoing DANE needs, and its tests start
  unbound
  # the name server and DKIM signer the Lua scripts configure, and the DNS
  # clients their tests check with
  bind9 bind9-dnsutils opendkim opendkim-tools
  # the mail server's filters the Lua scripts connect Postfix to, and the
  # milter library of qvsam (the spam filter's milter): ClamAV's scanner,
  # its milter and sigtool (the tests' signature), SpamAssassin's spamd,
  # postgrey
  clamav-daemon clamav-milter clamav spamd spamassassin postgrey libmilter-dev
  # the FTP server the Lua scripts configure, with mod_tls for FTPS; and the
  # libraries of the unpacked vsftpd below
  proftpd-basic proftpd-mod-crypto
  libcap2 libpam0g libpam-modules libssl3 libwrap0
)

# vsftpd, the FTPS storage host of the backup tests, conflicts in Debian
# with ProFTPD above (both provide ftp-server): its program is unpacked
# beside the system, where the tests find it when /usr/sbin/vsftpd is not
# installed. First, so that a host whose vsftpd the installation of ProFTPD
# replaces keeps a peer for its tests.
VSFTPD_DIR=/opt/quintovale-test/vsftpd
if [ ! -x "$VSFTPD_DIR/usr/sbin/vsftpd" ] && [ "$(id -u)" -eq 0 ]; then
  debs=$(mktemp -d)
  chmod 755 "$debs"
  # A fresh host has no package lists yet.
  (cd "$debs" && { apt-get download vsftpd || { apt-get update && apt-get download vsftpd; }; })
  mkdir -p "$VSFTPD_DIR"
  for deb in "$debs"/*.deb; do dpkg-deb -x "$deb" "$VSFTPD_DIR"; done
  rm -rf "$debs"
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# npm installs the browser application's locked libraries at build time.
# A host that has Node.js from elsewhere (with its own npm) keeps it: Debian's
# npm package would ask for Debian's nodejs in its place.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]}" >&2
  echo "run this script as root to install them" >&2
  exit 1
fi

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update
# mariadb-server must not start a system-wide server from the package's
# maintainer scripts: the tests run private servers of their own.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
  chmod 755 /usr/sbin/policy-rc.d
  trap 'rm -f /usr/sbin/policy-rc.d' EXIT
fi
# Postfix asks for a site type at its installation: the mail functions of
# the Lua scripts write its configuration, so it starts without one.
echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
apt-get install -y --no-install-recommends "${missing[@]}"
