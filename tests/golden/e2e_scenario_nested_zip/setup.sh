# The end-to-end scenario with a nested zip added to the bundle: logs.zip
# holding inner/z.log, written by Info-ZIP zip (with its folder entries).
set -e
mkdir -p zipsrc/inner
printf 'zip line\n' > zipsrc/inner/z.log
(cd zipsrc && zip -q -r ../bundle1/logs.zip inner)
