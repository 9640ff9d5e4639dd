#!/usr/bin/env bash
# A throwaway PostgreSQL server for the service tests, on a Unix socket in a folder of its own
# under /tmp (no TCP port), without fsync: what the tests check is the service, not the disk.
#
#   pg_cluster.sh start STATE [durable]
#                               starts one and writes its socket folder into STATE
#                               (or "skip <reason>" when PostgreSQL is not installed);
#                               "durable" keeps fsync and synchronous commits (benchmarks)
#   pg_cluster.sh stop STATE    stops it and removes its folder
#   pg_cluster.sh restart STATE stops one a killed run left behind, then starts one
#
# initdb and postgres refuse to run as root; as root the server runs as "nobody" (runuser from
# util-linux), in a folder that nobody may write. The cluster's superuser is "qb7serv", trusted
# on the socket only.
set -euo pipefail
command=$1 state=$2 mode=${3:-}

bindir=""
for d in $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V -r); do
  [ -x "$d/initdb" ] && [ -x "$d/pg_ctl" ] && { bindir=$d; break; }
done
if [ -z "$bindir" ] && command -v initdb >/dev/null && command -v pg_ctl >/dev/null; then
  bindir=$(dirname "$(command -v initdb)")
fi

as_server() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u nobody -- "$@"; else "$@"; fi
}

stop() {
  [ -f "$state" ] || return 0
  local dir
  dir=$(cat "$state")
  rm -f "$state"
  case $dir in skip*|"") return 0 ;; esac
  if [ -d "$dir/data" ]; then
    as_server "$bindir/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$dir"
}

case $command in
  restart|start)
    [ "$command" = restart ] && stop
    if [ -z "$bindir" ]; then
      echo "skip PostgreSQL is not installed (no initdb/pg_ctl; Debian package postgresql)" >"$state"
      exit 0
    fi
    dir=$(mktemp -d /tmp/qb7serv-pg.XXXXXX)
    chmod 0777 "$dir"
    as_server "$bindir/initdb" -D "$dir/data" -U qb7serv --auth=trust -E UTF8 --no-locale \
      --no-sync >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; rm -rf "$dir"; exit 1; }
    options="-k $dir -c listen_addresses= -c max_connections=300"
    [ "$mode" = durable ] ||
      options="$options -c fsync=off -c synchronous_commit=off -c full_page_writes=off"
    as_server "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 -o "$options" \
      start >/dev/null || { cat "$dir/server.log" >&2; rm -rf "$dir"; exit 1; }
    echo "$dir" >"$state"
    ;;
  stop)
    stop
    ;;
  *)
    echo "usage: pg_cluster.sh start|stop STATE" >&2
    exit 2
    ;;
esac
