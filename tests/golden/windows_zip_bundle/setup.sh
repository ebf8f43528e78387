# A zip as a Windows archiver writes it: names in a code page without the
# UTF-8 flag (cp437 and koi8-r bytes), entries whose DOS date was left unset
# (0) or is out of range, and a nested zip named the same way. Made by Python's
# zipfile, the name bytes and flags patched in place.
set -e
python3 - <<'PY'
import io, zipfile

def raw_zip(entries, date=(2024, 5, 6, 7, 8, 10)):
    """entries: (raw name bytes, data bytes, DOS date or None); no UTF-8 flag"""
    out = io.BytesIO()
    marks = []
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for i, (raw, data, dos) in enumerate(entries):
            mark = ("@" * (len(raw) - 2) + "%02d" % i).encode()
            marks.append((mark, raw, dos))
            z.writestr(zipfile.ZipInfo(mark.decode(), date), data, zipfile.ZIP_DEFLATED)
    b = bytearray(out.getvalue())
    for mark, raw, dos in marks:
        at = 0
        while True:
            at = b.find(mark, at)
            if at < 0:
                break
            local = b[at - 30:at - 26] == b"PK\x03\x04"
            head = at - (30 if local else 46)
            flags = head + (6 if local else 8)
            b[at:at + len(raw)] = raw
            value = int.from_bytes(b[flags:flags + 2], "little") & ~0x800
            b[flags:flags + 2] = value.to_bytes(2, "little")
            if dos is not None:
                date_at = head + (12 if local else 14)
                b[date_at:date_at + 2] = dos.to_bytes(2, "little")
            at += len(raw)
    return bytes(b)

inner = raw_zip([("Отчёт/журнал.log".encode("koi8-r"), b"2024-05-06 07:08:13 op=inner koi8\n", None)])
bundle = raw_zip([
    ("Diagnóstico/résumé.log".encode("cp437"), b"2024-05-06 07:08:09 user=ana status=200\n", None),
    ("Diagnóstico/sin fecha.log".encode("cp437"), b"2024-05-06 07:08:11 date=unset\n", 0),
    ("Diagnóstico/mes 13.log".encode("cp437"), b"2024-05-06 07:08:12 date=month13\n", (44 << 9) | (13 << 5) | 1),
    ("anidado/interno.zip".encode("cp437"), inner, None),
])
open("bundle.zip", "wb").write(bundle)
PY
