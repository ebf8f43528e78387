# A folder bundle with archives nested in archives: zip in zip in zip, tar
# and .gz in zip, zip in .tgz; zips written by Info-ZIP zip and Python.
set -e
mkdir -p nested src/app
printf '2024-05-06 07:08:09 user=deep\n' > src/app/z.log
(cd src && zip -q -r deep.zip app && zip -q inner.zip deep.zip)
printf 'tar in zip\n' > src/m.log
(cd src && tar --format=gnu -cf x.tar m.log)
printf 'gz in zip\n' > src/g.log
(cd src && gzip -n g.log)
(cd src && zip -q -0 ../nested/bundle.zip inner.zip x.tar g.log.gz)
printf 'zip in tgz\n' > src/w.log
(cd src && zip -q w.zip w.log && tar --format=gnu -czf ../nested/logs.tgz w.zip)
printf 'plain\n' > nested/plain.log
