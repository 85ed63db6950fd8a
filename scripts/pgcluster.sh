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
#
# The server listens on no TCP port, only on the socket DIR/socket/.s.PGSQL.PORT.
# Roles, all in the database "knigi" (owned by knigi):
#   knigi     superuser, no password
#   knigi_pw  login with the password 'secret-pw' (scram-sha-256), no
#             superuser, all rights on schema public
#   knigi_ro  login without password, USAGE on schema public and SELECT on
#             every table knigi creates there, nothing else
# The same rights are set up in template1, so a database a test creates
# itself starts out alike.
#
# Run as root, the server programs run as the user postgres, which then owns
# DIR; DIR itself is made world-searchable, but its parent folders have to be
# searchable by postgres already (mktemp -d folders under /tmp are fine).
#
# When KNIGI_PGCLUSTER_REGISTRY names a file, start appends DIR to it, so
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
    echo "usage: pgcluster.sh start|env|stop|kill|restart|remove DIR" >&2
    exit 2
}

[ $# -eq 2 ] || usage
command=$1
dir=$(realpath -m -- "$2")
[ "$dir" != / ] || die "refusing to use / as the cluster folder"
data="$dir/data"
socket="$dir/socket"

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
}

# free_port: a port number no TCP socket of this machine uses. The server
# only names its socket file after it, but then it is not mistaken for any
# other server either.
free_port() {
    local used port _
    used=$(awk 'FNR > 1 { split($2, a, ":"); print a[2] }' /proc/net/tcp /proc/net/tcp6 2>/dev/null || true)
    for _ in $(seq 100); do
        port=$(( 20000 + ((RANDOM << 15) | RANDOM) % 40000 ))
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

psql_knigi() {
    local database=$1
    shift
    "$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 \
        -d "host=$socket port=$(cluster_port) dbname=$database user=knigi" "$@"
}

cmd_start() {
    [ ! -e "$data" ] || die "$data exists already; use restart"
    # A socket's path has room for 107 bytes.
    [ ${#socket} -le $((107 - 15)) ] || die "$dir is too long a path for the socket"
    mkdir -p "$dir" "$socket"
    touch "$dir/$MARKER"
    chmod 0755 "$dir"
    if [ "${#as_server[@]}" -gt 0 ]; then
        chown -R postgres:postgres "$dir"
        "${as_server[@]}" test -w "$dir" ||
            die "the user postgres cannot reach $dir; its parent folders must be searchable"
    fi
    if [ -n "${KNIGI_PGCLUSTER_REGISTRY:-}" ]; then
        echo "$dir" >>"$KNIGI_PGCLUSTER_REGISTRY"
    fi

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

    local port socket_conf
    port=$(free_port)
    socket_conf=${socket//\'/\'\'}
    "${as_server[@]}" tee -a "$data/postgresql.conf" >/dev/null <<EOF

# Test cluster
listen_addresses = ''
port = $port
unix_socket_directories = '$socket_conf'
max_connections = 200
shared_buffers = 32MB
huge_pages = off
# Safe against a killed server, which is all the tests do: what a commit
# wrote stays in the kernel's cache. Commits still wait for that write.
fsync = off
password_encryption = 'scram-sha-256'
EOF
    "${as_server[@]}" tee "$data/pg_hba.conf" >/dev/null <<EOF
# TYPE  DATABASE  USER      METHOD
local   all       knigi_pw  scram-sha-256
local   all       all       trust
EOF

    server_start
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
    *) usage ;;
esac
