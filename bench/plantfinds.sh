#!/usr/bin/env bash
# Plants the titles that bench_large's finds look for in a benchmark
# database of bench_makedb, once (a database that has them is left as it is):
#   one book      "Щъыр …"  (the book at 76.5 % of the list)
#   1,000 books   "Жъё …"   (every N/1000th book, spread through the list)
#   1,000,000     "Фъх …"   (every 10th book; with fewer books, a tenth)
#   1,000 books   "Цъп …"   (the first 1,000: bunched at the start)
# The letter "ъ" is in no title bench_makedb makes, so each text matches the
# planted books only. The titles stay within 20 characters.
#
#   bench/plantfinds.sh sqlite FILE
#   bench/plantfinds.sh postgresql CONNINFO
set -euo pipefail
kind=${1:?sqlite or postgresql}
where=${2:?the file or the connection string}
plant() {
    local n
    case $kind in
    sqlite) n=$(sqlite3 "$where" "SELECT max(NKng) FROM kng") ;;
    postgresql) n=$(psql -Atq "$where" -c "SELECT max(NKng) FROM kng") ;;
    esac
    local step=$((n / 1000))
    cat <<SQL
BEGIN;
UPDATE kng SET Kng = 'Щъыр ' || substr(Kng, 1, 15) WHERE NKng = $((n * 765 / 1000));
UPDATE kng SET Kng = 'Жъё ' || substr(Kng, 1, 16) WHERE NKng % $step = 123 % $step;
UPDATE kng SET Kng = 'Фъх ' || substr(Kng, 1, 16) WHERE NKng % 10 = 7;
UPDATE kng SET Kng = 'Цъп ' || substr(Kng, 1, 16) WHERE NKng <= 1000;
COMMIT;
SQL
}
case $kind in
sqlite)
    if [ "$(sqlite3 "$where" "SELECT count(*) FROM kng WHERE NKng <= 1000 AND Kng LIKE 'Цъп %'")" -eq 1000 ]; then
        echo "plantfinds: $where has them"; exit 0
    fi
    # The shell writes the file: the find index follows by its triggers.
    plant | sqlite3 "$where" ;;
postgresql)
    if [ "$(psql -Atq "$where" -c "SELECT count(*) FROM kng WHERE NKng <= 1000 AND Kng LIKE 'Цъп %'")" -eq 1000 ]; then
        echo "plantfinds: the database has them"; exit 0
    fi
    plant | psql -q -v ON_ERROR_STOP=1 "$where"
    psql -q "$where" -c "VACUUM ANALYZE kng" ;;
esac
echo "plantfinds: planted"
