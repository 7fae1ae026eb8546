#!/usr/bin/python3
"""Times the fixture U-Net architecture in PyTorch for the runtime's benchmark.
usage: torch_unet.py UNET_PY Z Y X THREADS REPS [BASE]   (prints 'ms <median>')"""
import importlib.util, statistics, sys, time
import torch

spec = importlib.util.spec_from_file_location('unet', sys.argv[1])
unet = importlib.util.module_from_spec(spec)
spec.loader.exec_module(unet)
z, y, x, threads, reps = (int(v) for v in sys.argv[2:7])
base = int(sys.argv[7]) if len(sys.argv) > 7 else 32
torch.set_num_threads(threads)
torch.manual_seed(0)
net = unet.UNet(base, 18).eval()
inp = torch.randn(1, 1, z, y, x)
times = []
with torch.inference_mode():
    net(inp)
    for _ in range(reps):
        t0 = time.perf_counter()
        net(inp)
        times.append((time.perf_counter() - t0) * 1000.0)
print('ms %.3f' % statistics.median(times))
