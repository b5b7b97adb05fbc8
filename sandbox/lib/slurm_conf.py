"""Prints slurm.conf for the sandbox: one controller, one slurmd per node,
each system's queues as partitions (hidden for the PBS and LSF personalities,
which list them themselves)."""
import sys

import sbx


def main():
    d = sys.argv[1]
    ctl = sbx.hosts(role="ctl")[0]
    out = f"""# Written by sandbox/up; changes are lost at the next up.
ClusterName=sandbox
SlurmctldHost={ctl[0]}({ctl[2]})
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket={d}/munge/munge.socket
CredType=cred/munge
StateSaveLocation={d}/slurm/state
SlurmdSpoolDir={d}/slurm/spool/%n
SlurmctldPidFile={d}/run/slurmctld.pid
SlurmdPidFile={d}/run/slurmd-%n.pid
SlurmctldLogFile={d}/log/slurmctld.log
SlurmdLogFile={d}/log/slurmd-%n.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SchedulerType=sched/backfill
SchedulerParameters=batch_sched_delay=0
ReturnToService=2
MpiDefault=none
SlurmctldTimeout=30
SlurmdTimeout=30
SlurmdParameters=config_overrides
InactiveLimit=0
MinJobAge=300
KillWait=5
Waittime=0
"""
    for h in sbx.hosts(role="node"):
        feat = f" Feature={h[5]}" if h[5] else ""
        out += f"NodeName={h[0]} NodeAddr={h[2]} CPUs={sbx.SLURM_NODE_CPUS} RealMemory=1024{feat} State=UNKNOWN\n"
    for name, s in sbx.SYSTEMS.items():
        nodes = [h[0] for h in sbx.hosts(system=name, role="node")]
        for q, maxmin, _maxjobs, qnodes, default in s["queues"]:
            hidden = " Hidden=YES" if s["prefix"] else ""
            dflt = " Default=YES" if default and not s["prefix"] else ""
            out += (f"PartitionName={s['prefix']}{q} Nodes={','.join(qnodes or nodes)} "
                    f"MaxTime={maxmin} State=UP{hidden}{dflt}\n")
    sys.stdout.write(out)


if __name__ == "__main__":
    main()
