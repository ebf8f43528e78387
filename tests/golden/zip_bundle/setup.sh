# A zip as the bundle: text files, folder entries, a zero-length file, a nested
# zip, a nested .tgz, a tar and a .gz, all made by Python, then an encrypted
# entry added by Info-ZIP zip (never read).
set -e
python3 - <<'PY'
import gzip, io, tarfile, zipfile
when = (2024, 5, 6, 7, 8, 10)

def tar(members):
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.PAX_FORMAT) as t:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mtime = 1714979290
            t.addfile(info, io.BytesIO(data))
    return raw.getvalue()

def zipped(members):
    raw = io.BytesIO()
    with zipfile.ZipFile(raw, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members:
            z.writestr(zipfile.ZipInfo(name, when), data, zipfile.ZIP_DEFLATED)
    return raw.getvalue()

with zipfile.ZipFile("bundle.zip", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr(zipfile.ZipInfo("app/", when), "")
    z.writestr(zipfile.ZipInfo("app/z.log", when), "2024-05-06 07:08:09 user=ann status=200\n", zipfile.ZIP_DEFLATED)
    z.writestr(zipfile.ZipInfo("empty.log", when), "")
    z.writestr(zipfile.ZipInfo("inner.zip", when), zipped([("a.log", b"2024-05-06 07:08:11 op=inner\n")]))
    z.writestr(zipfile.ZipInfo("logs.tgz", when), gzip.compress(tar([("t/t.log", b"tgz line\n")]), mtime=0))
    z.writestr(zipfile.ZipInfo("x.tar", when), tar([("m.log", b"tar line\n")]))
    z.writestr(zipfile.ZipInfo("g.log.gz", when), gzip.compress(b"gz line\n", mtime=0))
    z.writestr(zipfile.ZipInfo("notes.txt", (1980, 1, 1, 0, 0, 0)), "notes in a zip\n", zipfile.ZIP_BZIP2)
PY
printf 'top secret\n' > secret.log
zip -q -P pw bundle.zip secret.log
rm secret.log
