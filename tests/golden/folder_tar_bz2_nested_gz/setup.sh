# Makes the bundle: a folder holding a .tar.bz2 (GNU tar and bzip2) with a
# log, and an older log compressed by gzip inside it, next to a plain text.
set -e
mkdir -p bundle src/old
printf 'release notes\n' > bundle/readme.txt
printf '%s\n' '2024-05-06 07:08:09 INFO service up' '2024-05-06 07:09:00 WARN disk at 91%' > src/app.log
printf '%s\n' '2024-05-05 23:59:58 INFO rotated' > src/old/app.log.1
touch -d @1600000000 src/app.log src/old/app.log.1
gzip src/old/app.log.1
(cd src && tar --format=posix -cjf ../bundle/logs.tar.bz2 app.log old/app.log.1.gz)
rm -rf src
