// Python helpers that the scripts of black-box tests start with: a tar, a zip
// and a gzip of files made in memory (the standard library only).
#pragma once

namespace testsupport
{
// tar_of([(name, bytes)]), zip_of([(name, bytes)], method) and gz(bytes),
// with fixed times, so the same files give the same bytes; put(folder, name,
// bytes) writes one into a folder.
inline const char* const kArchivesInMemory = R"PY(import bz2, codecs, gzip, io, os, sys, tarfile, zipfile

def tar_of(files):
    b = io.BytesIO()
    with tarfile.open(fileobj=b, mode="w", format=tarfile.GNU_FORMAT) as t:
        for name, data in files:
            info = tarfile.TarInfo(name)
            info.size, info.mtime = len(data), 1600000000
            t.addfile(info, io.BytesIO(data))
    return b.getvalue()

def zip_of(files, method=zipfile.ZIP_DEFLATED):
    b = io.BytesIO()
    with zipfile.ZipFile(b, "w", method) as z:
        for name, data in files:
            z.writestr(zipfile.ZipInfo(name, (2024, 5, 6, 7, 8, 10)), data, method)
    return b.getvalue()

def gz(data):
    return gzip.compress(data, mtime=0)

def put(folder, name, data):
    os.makedirs(folder, exist_ok=True)
    with open(folder + "/" + name, "wb") as f:
        f.write(data)
)PY";
} // namespace testsupport
