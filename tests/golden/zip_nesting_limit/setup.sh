# Zips nested eighteen deep: the seventeenth archive level is refused, the
# levels above it and the rest of the bundle are read.
set -e
mkdir -p deep
python3 - <<'PY'
import io, zipfile
when = (2024, 5, 6, 7, 8, 10)
def nest(entries):
    raw = io.BytesIO()
    with zipfile.ZipFile(raw, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries:
            z.writestr(zipfile.ZipInfo(name, when), data)
    return raw.getvalue()
data = nest([("level18.log", "level 18\n")])
for level in range(17, 0, -1):
    data = nest([("level%d.log" % level, "level %d\n" % level), ("z%d.zip" % (level + 1), data)])
open("deep/z1.zip", "wb").write(data)
PY
printf 'after\n' > deep/a.log
