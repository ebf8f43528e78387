# Makes a bundle and a manifest that once ended the run or crashed it:
# a file named 120 dashes + ".txt" under a section whose mask is "*-*-*.log",
# section tags nested 200,000 levels deep, a field_decoder nested 300,000
# levels deep, and 20,000 parser sections chained by base_parser.
set -e
mkdir -p bundle/logs
printf 'level=INFO user=ann\nlevel=WARN user=bob\n' > bundle/logs/app.log
printf 'dash line\n' > "bundle/$(printf -- '-%.0s' $(seq 120)).txt"
python3 - <<'PY'
deep_tags = "[" * 200000
deep_decoder = "[" * 300000
parts = [
    "[filelog|dashes]\ndirectory=**\ninclude=*-*-*.log\n",
    "[filelog|app]\ndirectory=logs\ninclude=*.log\nparser=p1\ntags=" + deep_tags + "\n",
    "[filelog|text]\ndirectory=\ninclude=*.txt\nparser=fd\n",
    "[parser|fd]\nbase_parser=kvp\nfield_decoder=" + deep_decoder + "\n",
]
for i in range(1, 20001):
    base = "kvp" if i == 20000 else "p%d" % (i + 1)
    parts.append("[parser|p%d]\nbase_parser=%s\n" % (i, base))
with open("manifest.ini", "w") as f:
    f.write("".join(parts))
PY
