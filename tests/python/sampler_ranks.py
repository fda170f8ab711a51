"""One rank of a torch.distributed job over gloo on 127.0.0.1, run by test_torch_sampler.py.

Usage: sampler_ranks.py PORT RANK WORLD_SIZE CASES_JSON

For each case ({"sizes": [...], "drop_last": bool, "batch": n, "loader_drop_last": bool}), the
rank iterates a DataLoader whose items are their own indices, with a DistributedBlendSampler that
takes its world from the default group, in epoch 1 of seed 3, and runs one all_reduce per batch,
as a DDP step does: a rank with a batch more than another would wait there for ever. It prints
one JSON line: per case, the sampler's len(), the indices it was handed, its batch count, and
the sum of every rank's batch counts as a last all_reduce gave it.
"""

import datetime
import json
import sys

import torch
import torch.distributed as dist
from torch.utils.data import DataLoader

import blendindex


def run_case(sizes, drop_last, batch, loader_drop_last):
    sampler = blendindex.DistributedBlendSampler(sizes, drop_last=drop_last, seed=3)
    sampler.set_epoch(1)
    positions = []
    batches = 0
    loader = DataLoader(range(sum(sizes)), batch_size=batch, sampler=sampler,
                        drop_last=loader_drop_last)
    for indices in loader:
        positions += indices.tolist()
        step = torch.ones(1)
        dist.all_reduce(step)  # waits for every rank, as a gradient's all_reduce does
        batches += 1
    total = torch.tensor([batches])
    dist.all_reduce(total)
    return {"length": len(sampler), "indices": positions, "batches": batches,
            "all_batches": int(total.item())}


def main(port, rank, world_size, cases):
    torch.set_num_threads(1)
    dist.init_process_group("gloo", init_method=f"tcp://127.0.0.1:{port}", rank=int(rank),
                            world_size=int(world_size), timeout=datetime.timedelta(seconds=60))
    try:
        results = [run_case(**case) for case in json.loads(cases)]
    finally:
        dist.destroy_process_group()
    print(json.dumps(results))


if __name__ == "__main__":
    main(*sys.argv[1:])
