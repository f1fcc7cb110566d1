#!/usr/bin/env bash
# A single-node Slurm scheduler for the tests, in a directory of its own.
#   tools/service-slurm.sh start DIR   start munged, slurmctld and slurmd
#   tools/service-slurm.sh stop DIR    stop exactly the daemons start started
# start writes DIR/slurm.conf (export SLURM_CONF=DIR/slurm.conf to use it),
# with its own munge socket, its own ports and every file inside DIR. If a
# step fails it stops what it had started, writes the reason to
# DIR/skip-reason and exits 1, so that the tests can skip and say why.
set -uo pipefail

cmd=${1:-}
dir=${2:-}
if [ -z "$cmd" ] || [ -z "$dir" ]; then
  echo "usage: $0 start|stop DIR" >&2
  exit 2
fi

# Stops the daemon whose pid is in file $1, waiting for it to go.
stop_pid_file() {
  local file=$1 pid
  [ -s "$file" ] || return 0
  pid=$(cat "$file")
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && kill -9 "$pid" 2>/dev/null
  fi
  rm -f "$file"
}

stop_all() {
  stop_pid_file "$dir/slurmd.pid"
  stop_pid_file "$dir/slurmctld.pid"
  stop_pid_file "$dir/munge/munged.pid"
}

if [ "$cmd" = stop ]; then
  [ -d "$dir" ] && stop_all
  exit 0
fi
[ "$cmd" = start ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }

mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
skip() {
  echo "$1" >"$dir/skip-reason"
  echo "Slurm not started: $1" >&2
  stop_all
  exit 1
}

[ "$(id -u)" -eq 0 ] || skip "starting the daemons needs root"
for prog in munged munge unmunge slurmctld slurmd sbatch sinfo; do
  command -v "$prog" >/dev/null 2>&1 || skip "$prog is not installed (Debian: slurm-wlm, munge)"
done
[ -r /etc/munge/munge.key ] || skip "no munge key in /etc/munge/munge.key"

# Two free TCP ports, away from Slurm's defaults.
free_port() {
  local port
  for port in $(seq "$1" "$(($1 + 400))"); do
    if ! ss -Hltn "sport = :$port" 2>/dev/null | grep -q .; then echo "$port"; return 0; fi
  done
  return 1
}
ctl_port=$(free_port $((20000 + RANDOM % 20000))) || skip "no free port"
d_port=$(free_port $((ctl_port + 1))) || skip "no free port"

# munged runs as user munge, on a socket of its own in DIR/munge.
mkdir -p "$dir/munge"
chown munge:munge "$dir/munge" && chmod 0755 "$dir/munge" || skip "cannot prepare $dir/munge"
chmod 0755 "$dir"
socket="$dir/munge/munge.socket"
su -s /bin/sh munge -c "/usr/sbin/munged --socket='$socket' --pid-file='$dir/munge/munged.pid' \
  --log-file='$dir/munge/munged.log' --seed-file='$dir/munge/munged.seed' --key-file=/etc/munge/munge.key" \
  >"$dir/munged.out" 2>&1 || skip "munged did not start: $(tail -1 "$dir/munged.out")"
munge -S "$socket" -n | unmunge -S "$socket" 2>&1 | grep -q 'STATUS: *Success' ||
  skip "munge credentials do not verify on $socket"

host=$(hostname -s)
# The node offers what this machine has (a CI machine may have two cores);
# config_overrides keeps a node whose hardware differs from being drained.
cpus=$(nproc)
mkdir -p "$dir/state" "$dir/spool"
cat >"$dir/slurm.conf" <<EOF
ClusterName=tolvanetest
SlurmctldHost=$host
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$socket
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
ReturnToService=2
MpiDefault=none
SwitchType=switch/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SlurmctldPort=$ctl_port
SlurmdPort=$d_port
SchedulerParameters=sched_interval=1
MessageTimeout=20
SlurmdParameters=config_overrides
NodeName=$host CPUs=$cpus RealMemory=4000 State=UNKNOWN
PartitionName=main Nodes=$host Default=YES MaxTime=INFINITE State=UP
EOF
export SLURM_CONF="$dir/slurm.conf"

slurmctld -f "$SLURM_CONF" >"$dir/slurmctld.out" 2>&1 ||
  skip "slurmctld did not start: $(tail -1 "$dir/slurmctld.out")"
slurmd -f "$SLURM_CONF" >"$dir/slurmd.out" 2>&1 ||
  skip "slurmd did not start: $(tail -1 "$dir/slurmd.out")"
for _ in $(seq 60); do
  if sinfo -h -o '%t' 2>/dev/null | grep -qE '^(idle|mix|alloc)'; then
    echo "Slurm up: SLURM_CONF=$SLURM_CONF (ports $ctl_port, $d_port)"
    exit 0
  fi
  sleep 0.5
done
skip "the node did not become idle: $(sinfo -h 2>&1 | head -1); $(tail -2 "$dir/slurmctld.log" 2>/dev/null)"
