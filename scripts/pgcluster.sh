#!/usr/bin/env bash
# A throw-away PostgreSQL 15 cluster for the tests.
#
#   pgcluster.sh start DIR    create DIR, initialise a cluster in DIR/data,
#                             start it and print the KNIGI_TEST_PG* exports:
#                               eval "$(scripts/pgcluster.sh start "$dir")"
#   pgcluster.sh env DIR      print the exports of the cluster in DIR again
#   pgcluster.sh stop DIR     fast shutdown; nothing to do if it is not running
#   pgcluster.sh kill DIR     immediate shutdown, as if the server crashed
#   pgcluster.sh restart DIR  start the cluster in DIR again, on the same
#                             port and socket, and wait until it accepts
#                             connections (a running one is stopped first)
#   pgcluster.sh remove DIR   shut it down if it runs and delete DIR
#   pgcluster.sh standby DIR PRIMARY
#                             a streaming standby of the running cluster in
#                             the folder PRIMARY: a base backup of it in
#                             DIR/data, a port and socket of its own, and
#                             PRIMARY's certificates; started, its exports
#                             printed
#   pgcluster.sh promote DIR  the standby in DIR takes over as a primary;
#                             waits until it accepts writes
#
# The server listens on the socket DIR/socket/.s.PGSQL.PORT, and on
# 127.0.0.1 at the same PORT for TLS only. DIR/tls holds a CA of the
# cluster's own (root.crt), the server's certificate that it signs for the
# host name "localhost", and another CA's certificate that signs nothing
# (other-root.crt). The exports name them too:
#   KNIGI_TEST_PGTLSHOST        the host name in the server's certificate
#   KNIGI_TEST_PGSSLROOTCERT    the cluster's CA
#   KNIGI_TEST_PGOTHERROOTCERT  the other CA
# Roles, all in the database "knigi" (owned by knigi):
#   knigi     superuser, no password
#   knigi_pw  login with the password 'secret-pw' (scram-sha-256), no
#             superuser, all rights on schema public
#   knigi_ro  login without password, USAGE on schema public and SELECT on
#             every table knigi creates there, nothing else
# The same rights are set up in template1, so a database a test creates
# itself starts out alike. knigi may connect for replication on the socket.
#
# Run as root, the server programs run as the user postgres, which then owns
# DIR; DIR itself is made world-searchable, but its parent folders have to be
# searchable by postgres already (mktemp -d folders under /tmp are fine).
#
# When KNIGI_PGCLUSTER_REGISTRY names a file, start and standby append DIR to it, so
# whoever owns the file can remove clusters that were left behind.
set -euo pipefail

PG_BIN=${KNIGI_PG_BINDIR:-/usr/lib/postgresql/15/bin}
MARKER=.knigi-pgcluster

# None of the libpq variables of the caller may leak into our own clients.
while read -r name; do
    unset "$name"
done < <(compgen -e | grep '^PG' || true)

die() {
    echo "pgcluster.sh: $*" >&2
    exit 1
}

usage() {
    echo "usage: pgcluster.sh start|env|stop|kill|restart|remove|promote DIR" >&2
    echo "       pgcluster.sh standby DIR PRIMARY" >&2
    exit 2
}

[ $# -ge 2 ] || usage
command=$1
primary=
if [ "$command" = standby ]; then
    [ $# -eq 3 ] || usage
    primary=$(realpath -m -- "$3")
else
    [ $# -eq 2 ] || usage
fi
dir=$(realpath -m -- "$2")
[ "$dir" != / ] || die "refusing to use / as the cluster folder"
data="$dir/data"
socket="$dir/socket"
tls="$dir/tls"

# The server programs refuse to run as root.
if [ "$(id -u)" -eq 0 ]; then
    id postgres >/dev/null 2>&1 || die "running as root needs the user postgres"
    as_server=(runuser -u postgres --)
else
    as_server=()
fi

# The server user may not be able to enter the caller's current folder.
cd /

# run_quiet CMD...: runs CMD with its output kept back; shows it on failure.
run_quiet() {
    local output
    if ! output=$("$@" 2>&1); then
        printf '%s\n' "$output" >&2
        return 1
    fi
}

pg_ctl() {
    "${as_server[@]}" "$PG_BIN/pg_ctl" -D "$data" "$@"
}

is_running() {
    [ -f "$data/PG_VERSION" ] && pg_ctl status >/dev/null 2>&1
}

cluster_port() {
    local port
    port=$(sed -n "s/^port = \([0-9]\+\)\$/\1/p" "$data/postgresql.conf" | tail -n 1)
    [ -n "$port" ] || die "no port in $data/postgresql.conf"
    echo "$port"
}

print_exports() {
    local port
    port=$(cluster_port)
    printf 'export KNIGI_TEST_PGHOST=%q\n' "$socket"
    printf 'export KNIGI_TEST_PGPORT=%q\n' "$port"
    printf 'export KNIGI_TEST_PGDATABASE=knigi\n'
    printf 'export KNIGI_TEST_PGUSER=knigi\n'
    printf 'export KNIGI_TEST_PGTLSHOST=localhost\n'
    printf 'export KNIGI_TEST_PGSSLROOTCERT=%q\n' "$tls/root.crt"
    printf 'export KNIGI_TEST_PGOTHERROOTCERT=%q\n' "$tls/other-root.crt"
}

# free_port: a port number no TCP socket of this machine uses, below those
# the kernel hands out by itself (to a test's own listening socket, say), so
# that none of them takes it while the server is down for a restart.
free_port() {
    local used port low span _
    used=$(awk 'FNR > 1 { split($2, a, ":"); print a[2] }' /proc/net/tcp /proc/net/tcp6 2>/dev/null || true)
    low=$(awk '{ print $1 }' /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 0)
    span=$((low > 25000 ? low - 20000 : 40000))
    for _ in $(seq 100); do
        port=$((20000 + ((RANDOM << 15) | RANDOM) % span))
        if ! grep -qix "$(printf '%04X' "$port")" <<<"$used"; then
            echo "$port"
            return 0
        fi
    done
    die "found no free port"
}

# server_start: starts the initialised cluster and waits until it accepts
# connections.
server_start() {
    # Left over by a server that was killed; nobody else uses this folder.
    rm -f "$socket"/.s.PGSQL.*
    if ! run_quiet pg_ctl -w -t 60 -l "$dir/log" start; then
        tail -n 20 "$dir/log" >&2 2>/dev/null || true
        die "the server in $dir did not start"
    fi
}

# make_certificates: the cluster's CA, the server certificate it signs for
# localhost, and another CA, in DIR/tls. Elliptic-curve keys take no time to
# make.
make_certificates() {
    mkdir -p "$tls"
    local key=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
    local ca=(-addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign")
    run_quiet openssl req -x509 "${key[@]}" "${ca[@]}" -days 30 -subj "/CN=Knigi test CA" \
        -keyout "$tls/root.key" -out "$tls/root.crt" || die "making the CA failed"
    run_quiet openssl req -new "${key[@]}" -subj "/CN=localhost" \
        -keyout "$tls/server.key" -out "$tls/server.csr" || die "making the server's key failed"
    printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" \
        "extendedKeyUsage=serverAuth" "subjectAltName=DNS:localhost" >"$tls/server.ext"
    run_quiet openssl x509 -req -in "$tls/server.csr" -CA "$tls/root.crt" -CAkey "$tls/root.key" \
        -set_serial "$((((RANDOM << 15) | RANDOM) + 1))" -days 30 -extfile "$tls/server.ext" \
        -out "$tls/server.crt" || die "signing the server's certificate failed"
    run_quiet openssl req -x509 "${key[@]}" "${ca[@]}" -days 30 -subj "/CN=Knigi other CA" \
        -keyout "$tls/other-root.key" -out "$tls/other-root.crt" || die "making the other CA failed"
    rm -f "$tls/server.csr" "$tls/server.ext"
    # The server takes no key that others may read.
    chmod 0600 "$tls"/*.key
}

# append_conf: the settings of a test cluster, at the end of DIR's
# postgresql.conf, where they override whatever comes before; the port comes
# with the first start.
append_conf() {
    local socket_conf tls_conf
    socket_conf=${socket//\'/\'\'}
    tls_conf=${tls//\'/\'\'}
    "${as_server[@]}" tee -a "$data/postgresql.conf" >/dev/null <<EOF

# Test cluster
listen_addresses = '127.0.0.1'
unix_socket_directories = '$socket_conf'
ssl = on
ssl_cert_file = '$tls_conf/server.crt'
ssl_key_file = '$tls_conf/server.key'
max_connections = 200
shared_buffers = 32MB
huge_pages = off
# Safe against a killed server, which is all the tests do: what a commit
# wrote stays in the kernel's cache. Commits still wait for that write.
fsync = off
password_encryption = 'scram-sha-256'
EOF
}

# first_start: starts a new cluster on a port that nobody uses. Another
# cluster that starts at the same moment may have taken the one picked; the
# next one is tried then.
first_start() {
    local output _
    for _ in 1 2 3 4 5; do
        echo "port = $(free_port)" | "${as_server[@]}" tee -a "$data/postgresql.conf" >/dev/null
        "${as_server[@]}" truncate -s 0 "$dir/log" 2>/dev/null || true
        if output=$(pg_ctl -w -t 60 -l "$dir/log" start 2>&1); then
            return 0
        fi
        grep -q "could not bind" "$dir/log" 2>/dev/null || break
    done
    printf '%s\n' "$output" >&2
    tail -n 20 "$dir/log" >&2 2>/dev/null || true
    die "the server in $dir did not start"
}

# new_folder: makes DIR for a cluster and registers it.
new_folder() {
    [ ! -e "$data" ] || die "$data exists already; use restart"
    # A socket's path has room for 107 bytes.
    [ ${#socket} -le $((107 - 15)) ] || die "$dir is too long a path for the socket"
    mkdir -p "$dir" "$socket"
    touch "$dir/$MARKER"
    chmod 0755 "$dir"
    if [ -n "${KNIGI_PGCLUSTER_REGISTRY:-}" ]; then
        echo "$dir" >>"$KNIGI_PGCLUSTER_REGISTRY"
    fi
}

# own_folder: hands DIR and all in it over to the server user.
own_folder() {
    if [ "${#as_server[@]}" -gt 0 ]; then
        chown -R postgres:postgres "$dir"
        "${as_server[@]}" test -w "$dir" ||
            die "the user postgres cannot reach $dir; its parent folders must be searchable"
    fi
}

psql_knigi() {
    local database=$1
    shift
    "$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 \
        -d "host=$socket port=$(cluster_port) dbname=$database user=knigi" "$@"
}

cmd_start() {
    new_folder
    make_certificates
    own_folder

    local locale=C
    if locale -a 2>/dev/null | grep -ix 'c\.utf-\?8' >/dev/null; then
        locale=C.UTF-8
    fi
    # The knigi superuser is the one initdb creates. Nothing of a
    # throw-away cluster needs to reach the disk.
    run_quiet "${as_server[@]}" "$PG_BIN/initdb" -D "$data" -U knigi \
        --encoding=UTF8 --locale="$locale" \
        --auth-local=trust --auth-host=reject --no-sync ||
        die "initdb failed in $data"

    append_conf
    # What no line allows is refused: TCP without TLS, for one.
    "${as_server[@]}" tee "$data/pg_hba.conf" >/dev/null <<EOF
# TYPE  DATABASE     USER      ADDRESS       METHOD
local   all          knigi_pw                scram-sha-256
local   all          all                     trust
local   replication  knigi                   trust
hostssl all          knigi_pw  127.0.0.1/32  scram-sha-256
hostssl all          all       127.0.0.1/32  trust
EOF

    first_start
    if ! run_quiet psql_knigi template1 <<'EOF'; then
SET password_encryption = 'scram-sha-256';
CREATE ROLE knigi_pw LOGIN NOSUPERUSER PASSWORD 'secret-pw';
CREATE ROLE knigi_ro LOGIN NOSUPERUSER;
GRANT ALL ON SCHEMA public TO knigi_pw;
GRANT USAGE ON SCHEMA public TO knigi_ro;
ALTER DEFAULT PRIVILEGES FOR ROLE knigi IN SCHEMA public GRANT SELECT ON TABLES TO knigi_ro;
CREATE DATABASE knigi OWNER knigi TEMPLATE template1;
EOF
        die "setting up the roles failed"
    fi
    print_exports
}

cmd_env() {
    [ -f "$data/PG_VERSION" ] || die "no cluster in $dir"
    print_exports
}

cmd_stop() {
    if is_running; then
        run_quiet pg_ctl -w -t 60 -m fast stop || die "the server in $dir did not stop"
    fi
}

cmd_kill() {
    if is_running; then
        run_quiet pg_ctl -w -t 60 -m immediate stop || die "the server in $dir did not stop"
    fi
}

cmd_restart() {
    [ -f "$data/PG_VERSION" ] || die "no cluster in $dir"
    cmd_stop
    server_start
}

cmd_standby() {
    [ -f "$primary/data/PG_VERSION" ] || die "no cluster in $primary"
    local primary_port
    primary_port=$(sed -n "s/^port = \([0-9]\+\)\$/\1/p" "$primary/data/postgresql.conf" | tail -n 1)
    [ -n "$primary_port" ] || die "no port in $primary/data/postgresql.conf"
    new_folder
    cp -r "$primary/tls" "$tls"
    own_folder
    # -R leaves the standby's signal file and the line to its primary in the
    # copy; the primary's settings come with it and are overridden after.
    run_quiet "${as_server[@]}" "$PG_BIN/pg_basebackup" -D "$data" -R -X stream -c fast --no-sync \
        -d "host=$primary/socket port=$primary_port user=knigi" ||
        die "the base backup of $primary failed"
    append_conf
    first_start
    print_exports
}

cmd_promote() {
    [ -f "$data/PG_VERSION" ] || die "no cluster in $dir"
    run_quiet pg_ctl -w -t 60 promote || die "the standby in $dir did not take over"
}

cmd_remove() {
    [ -d "$dir" ] || return 0
    if [ ! -e "$dir/$MARKER" ] && [ -n "$(ls -A "$dir")" ]; then
        die "$dir does not hold a test cluster; not removing it"
    fi
    cmd_kill
    rm -rf -- "$dir"
}

case $command in
    start) cmd_start ;;
    env) cmd_env ;;
    stop) cmd_stop ;;
    kill) cmd_kill ;;
    restart) cmd_restart ;;
    remove) cmd_remove ;;
    standby) cmd_standby ;;
    promote) cmd_promote ;;
    *) usage ;;
esac
