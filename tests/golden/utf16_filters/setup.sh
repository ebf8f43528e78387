# Makes the bundle: a UTF-16LE log with a byte-order mark and CRLF line ends,
# and a UTF-16BE text with a byte-order mark.
set -e
mkdir -p winbundle/svc
python3 - <<'PY'
lines = [
    "2024-05-06 07:08:09 level=INFO user=bob op=started",
    "2024-05-06 07:08:10 level=DEBUG user=bob op=poll",
    "2024-05-06 07:08:11 level=ERROR user=zo\u00eb op=failed",
]
with open("winbundle/svc/service.log", "wb") as f:
    f.write(b"\xff\xfe" + "".join(l + "\r\n" for l in lines).encode("utf-16-le"))
with open("winbundle/readme.txt", "wb") as f:
    f.write(b"\xfe\xff" + "\u00dcberblick: caf\u00e9\nskip me\n".encode("utf-16-be"))
PY
