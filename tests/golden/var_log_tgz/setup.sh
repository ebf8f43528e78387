# Makes the bundle: a .tgz written by GNU tar of a Linux /var/log tree with
# rotated and compressed copies, imported with the example manifest.
set -e
cp "$TW_SOURCE_DIR/examples/var-log/importer.ini" manifest.ini
mkdir -p src/var/log/apt
cd src/var/log
printf '%s\n' '2024-05-06T07:08:09.120000+00:00 web-1 systemd[1]: Started Daily apt upgrade.' \
    '2024-05-06T07:08:10+00:00 web-1 CRON[812]: (root) CMD (run-parts /etc/cron.hourly)   ' > syslog
printf '%s\n' '2024-05-05T23:59:58+00:00 web-1 kernel: [    0.000000] Linux version 6.1.0-21-amd64' > syslog.1
printf '%s\n' '2024-05-04T10:00:00+00:00 web-1 rsyslogd: [origin software="rsyslogd"] rsyslogd was HUPed' | gzip > syslog.2.gz
printf '%s\n' '2024-05-06T07:09:00+00:00 web-1 NetworkManager[655]: <info> dhcp4 (eth0): state changed' > messages
printf '%s\n' '2024-05-05T08:00:00+00:00 web-1 chronyd[601]: Selected source 192.0.2.1' > messages-20240505
printf '%s\n' '2024-04-28T08:00:00+00:00 web-1 chronyd[601]: System clock wrong by 1.5 seconds' | gzip > messages-20240428.gz
printf '%s\n' '2024-05-06T07:10:00+00:00 web-1 sshd[900]: Accepted publickey for bob from 192.0.2.7 port 50122 ssh2' > secure
printf '%s\n' '2024-05-05T07:10:00+00:00 web-1 sudo[901]: bob : TTY=pts/0 ; PWD=/home/bob ; USER=root ; COMMAND=/bin/ls' > secure-20240505
printf '%s\n' '2024-05-06T07:11:00+00:00 web-1 kernel: [ 1234.5678] eth0: link up' > kern.log
printf '%s\n' '2024-05-05T07:11:00+00:00 web-1 kernel: [  100.0001] usb 1-1: new device' > kern.log.1
printf '%s\n' '2024-05-06T07:12:00+00:00 web-1 sshd[910]: Invalid user admin from 198.51.100.9' \
    '2024-05-06T07:12:01+00:00 web-1 sshd[910]: Connection closed by 198.51.100.9 port 4444' > auth.log
printf '%s\n' '2024-05-05T07:12:00+00:00 web-1 systemd-logind[500]: New session 3 of user bob.' > auth.log.1
printf '%s\n' '2024-04-29T07:12:00+00:00 web-1 su[700]: pam_unix(su:session): session opened for user root' | gzip > auth.log.2.gz
printf '%s\n' '2024-05-06 07:13:00 status installed libc6:amd64 2.36-9' > dpkg.log
printf '%s\n' 'Start-Date: 2024-05-06  07:14:00' > apt/history.log
printf '\0\0\0\7binary login records' > wtmp
cd ../..
touch -d @1600000000 var/log/* var/log/apt/*
tar --format=gnu -czf ../varlog.tgz var/log/syslog var/log/syslog.1 var/log/syslog.2.gz var/log/messages \
    var/log/messages-20240505 var/log/messages-20240428.gz var/log/secure var/log/secure-20240505 \
    var/log/kern.log var/log/kern.log.1 var/log/auth.log var/log/auth.log.1 var/log/auth.log.2.gz \
    var/log/dpkg.log var/log/apt/history.log var/log/wtmp
cd ..
rm -rf src
