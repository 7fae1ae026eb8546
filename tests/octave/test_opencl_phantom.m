% The module on the portable OpenCL CPU device, selected explicitly, against its CPU path.

%!test
%! % The demo's phantom, model and settings: the OpenCL path (one native launch per 3-D
%! % convolution) gives the CPU path's labels.
%! setenv('ZORPIZE_CACHE_DIR', fullfile(tempdir(), 'zorpize-opencl-test-cache'));
%! demo = fullfile(getenv('ZORP_SOURCE_DIR'), 'scripts', 'demo', 'tiny_unet_fp32.mnn');
%! [img, truth] = zorpize_phantom([48 44 40], 5);
%! vox = [1.1 0.9 1.3];
%! A = [diag(vox), -vox(:) .* [24; 22; 20]];
%! o = struct('patch', [32 32 24], 'verbose', false, 'compute', 'cpu');
%! cpu = zorpize(int16(img), A, demo, o);
%! o.compute = 'opencl';
%! o.gpu = '0:0';  % PoCL: platform 0, device 0
%! ocl = zorpize(int16(img), A, demo, o);
%! assert(class(ocl), class(cpu));
%! assert(size(ocl), size(cpu));
%! same = mean(ocl(:) == cpu(:));
%! assert(same >= 0.999, sprintf('only %.4f of the voxels have the CPU label', same));
%! assert(mean(cpu(:) == truth(:)) > 0.5);
