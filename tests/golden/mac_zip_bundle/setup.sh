# A folder bundle as a macOS user sends it: a zip made by the Finder's
# archiver, with AppleDouble metadata ("._" files under __MACOSX/) beside
# every file, and a .tgz of the same host reached both by its own path and
# through a symbolic link (and a link to its folder).
set -e
mkdir -p bundle/archives src/logs __MACOSX/logs
printf '%s\n' '2024-05-06 07:08:09 user=mac status=200' '2024-05-06 07:08:10 user=mac status=204' > src/logs/app.log
printf '\x00\x05\x16\x07\x00\x02\x00\x00Mac OS X        \x00\x02\x00\x00\x00\x09\x00\x00\x00\x32' > __MACOSX/logs/._app.log
(cd src && zip -q -r ../bundle/mac.zip logs) && zip -q -r bundle/mac.zip __MACOSX
mkdir -p t/var/log && printf '%s\n' '2024-05-06 07:08:11 op=tgz' > t/var/log/system.log
(cd t && tar czf ../bundle/archives/system.tgz var)
ln -s archives/system.tgz bundle/latest.tgz
ln -s archives bundle/current
rm -rf src __MACOSX t
