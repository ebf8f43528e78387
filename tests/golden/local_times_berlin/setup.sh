# A zip whose entry times (local times, as zip keeps them) lie on both sides
# of a change of the clocks; its lines have no time of their own.
python3 - <<'PY'
import zipfile
with zipfile.ZipFile("bundle/notes.zip", "w") as z:
    z.writestr(zipfile.ZipInfo("notes/summer.txt", (2026, 7, 1, 12, 0, 0)), "written in summer\n")
    z.writestr(zipfile.ZipInfo("notes/winter.txt", (2026, 1, 15, 12, 0, 0)), "written in winter\n")
PY
