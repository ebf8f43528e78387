# Makes the bundle: a .tgz written by GNU tar (no name in its gzip header, so
# the inner archive is named after the file: app-bundle.tar).
set -e
mkdir -p src/var/log/worker
printf '%s\n' 'timestamp="2024-05-06 07:08:09" user=bob status=200 action=login' \
    'timestamp="2024-05-06 07:08:12" user=amy status=500 action=save' > src/var/log/app.log
printf '%s\n' 'worker started' 'worker stopped' > src/var/log/worker/notes.txt
printf 'not a log\n' > src/var/log/worker/data.bin
touch -d @1600000000 src/var/log/app.log src/var/log/worker/notes.txt src/var/log/worker/data.bin
(cd src && tar --format=gnu -czf ../app-bundle.tgz var/log/app.log var/log/worker/notes.txt var/log/worker/data.bin)
rm -rf src
