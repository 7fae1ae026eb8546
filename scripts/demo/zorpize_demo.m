% ZORPIZE_DEMO  Labels a synthetic phantom with the small demo model that ships with the module.
%   octave-cli --eval "addpath('build/mex', 'scripts/demo'); zorpize_demo"
here = fileparts(mfilename('fullpath'));
model = fullfile(here, 'tiny_unet_fp32.mnn');
printf('backend: %s\n', zorpize('backend'));
[img, truth] = zorpize_phantom([48 44 40], 5);
vox = [1.1 0.9 1.3];                         % voxel sizes in mm
A = [diag(vox), -vox(:) .* [24; 22; 20]];    % 3x4 voxel-to-world affine
opts = struct('patch', [32 32 24], 'compute', 'cpu');
tic;
labels = zorpize(int16(img), A, model, opts);
t = toc;
fg = truth > 0;
printf('labelled %dx%dx%d in %.1f s: %.1f%% of all voxels and %.1f%% of foreground voxels right\n', ...
       size(img), t, 100 * mean(labels(:) == truth(:)), 100 * mean(labels(fg) == truth(fg)));
