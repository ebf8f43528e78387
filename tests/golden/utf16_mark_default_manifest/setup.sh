# Makes the bundle: a UTF-16LE log with its byte-order mark and CRLF line ends
# (as Windows tools write them), a UTF-16BE text with its mark, and a log with
# a line of 17,000 characters.
set -e
mkdir -p winbundle
python3 - <<'PY'
with open("winbundle/svc.log", "wb") as f:
    f.write(b"\xff\xfe" + "Dienst gestartet: \u00dcberwachung aktiv\r\nzo\u00eb hat sich angemeldet\r\n".encode("utf-16-le"))
with open("winbundle/readme.txt", "wb") as f:
    f.write(b"\xfe\xff" + "caf\u00e9 \u20ac\nsecond line\n".encode("utf-16-be"))
with open("winbundle/long.log", "w") as f:
    f.write("x" * 17000 + "\nend\n")
PY
