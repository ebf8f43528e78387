# Entries without a parsed time take their file's modification time.
touch -d '2024-01-02 03:04:05 UTC' bundle1/notes.txt bundle1/logs/app.log.1
