% End to end: phantoms the demo model knows, labelled through the whole module at several
% orientations, voxel sizes and image classes, and the output options.

%!function [B, A2, T2] = reorient(img, A, truth, flipdim, order)
%!  % The same image stored with a mirrored axis and permuted axes, and an affine that keeps
%!  % every voxel at its world position.
%!  n = size(img);
%!  M = A(1:3, 1:3);
%!  t = A(1:3, 4);
%!  t = t + M(:, flipdim) * (n(flipdim) - 1);
%!  M(:, flipdim) = -M(:, flipdim);
%!  B = permute(flip(img, flipdim), order);
%!  T2 = permute(flip(truth, flipdim), order);
%!  A2 = [M(:, order), t; 0 0 0 1];
%!endfunction

%!function r = fg_accuracy(labels, truth)
%!  fg = truth > 0;
%!  r = mean(labels(fg) == truth(fg));
%!endfunction

%!shared model, img, truth, A, opts
%! model = fullfile(getenv('ZORP_SOURCE_DIR'), 'scripts', 'demo', 'tiny_unet_fp32.mnn');
%! [img, truth] = zorpize_phantom([44 40 36], 11);
%! vox = [1.1 0.9 1.3];
%! A = [diag(vox), [-20; 15; 3]; 0 0 0 1];
%! opts = struct('patch', [32 32 24], 'compute', 'cpu', 'verbose', false);

%!test
%! % Every accepted class gives the phantom's labels on most foreground voxels.
%! for cls = {'int16', 'uint8', 'single', 'double'}
%!   v = img;
%!   if strcmp(cls{1}, 'uint8')
%!     v = img * (255 / max(img(:)));
%!   end
%!   labels = zorpize(cast(v, cls{1}), A, model, opts);
%!   assert(class(labels), 'uint8');
%!   assert(size(labels), size(img));
%!   assert(fg_accuracy(labels, truth) >= 0.75, sprintf('%s: %.3f', cls{1}, fg_accuracy(labels, truth)));
%! end

%!test
%! % Mirrored and permuted storage with a matching affine gives the same labels, moved the same way.
%! base = zorpize(int16(img), A, model, opts);
%! for c = {{1, [2 3 1]}, {2, [3 1 2]}, {3, [1 3 2]}}
%!   [B, A2, T2] = reorient(int16(img), A, truth, c{1}{1}, c{1}{2});
%!   labels = zorpize(B, A2, model, opts);
%!   [~, ~, expected] = reorient(int16(img), A, base, c{1}{1}, c{1}{2});
%!   assert(isequal(labels, expected));
%!   assert(fg_accuracy(labels, T2) >= 0.75);
%! end

%!test
%! % Probabilities: 18 single channels that sum to 1 and agree with the labels; the
%! % temperature flattens them without changing the labels.
%! labels = zorpize(single(img), A, model, opts);
%! o = opts;
%! o.tpm = true;
%! p = zorpize(single(img), A, model, o);
%! assert(class(p), 'single');
%! assert(size(p), [size(img), 18]);
%! assert(max(abs(sum(p, 4)(:) - 1)) < 1e-4);
%! [~, k] = max(p, [], 4);
%! assert(mean(uint8(k(:) - 1) == labels(:)) > 0.999);
%! o.tpm_t = 2;
%! p2 = zorpize(single(img), A, model, o);
%! assert(max(p2, [], 4)(:) <= max(p, [], 4)(:) + 1e-6);

%!test
%! % The six merged groups: labels 0..5, and the group probabilities sum to 1.
%! o = opts;
%! o.classes = 'spm';
%! labels = zorpize(single(img), A, model, o);
%! assert(max(labels(:)) <= 5);
%! table = uint8([5 0 1 2 2 0 0 0 0 0 0 0 0 3 4 3 4 0]);
%! plain = zorpize(single(img), A, model, opts);
%! assert(mean(labels(:) == table(double(plain(:)) + 1)') > 0.95);
%! o.tpm = true;
%! p = zorpize(single(img), A, model, o);
%! assert(size(p), [size(img), 6]);
%! assert(max(abs(sum(p, 4)(:) - 1)) < 1e-4);

%!test
%! % Upsample: the canonical grid at the working spacing, and its affine as a second output.
%! o = opts;
%! o.upsample = true;
%! o.spacing = 1.5;
%! [labels, M] = zorpize(single(img), A, model, o);
%! expected = round(size(img) .* [1.1 0.9 1.3] / 1.5);
%! assert(size(labels), expected);
%! assert(class(M), 'double');
%! assert(diag(M)', [1.5 1.5 1.5 1], 1e-6);
%! % Voxel 0 of the grid is centred where input voxel coordinate (k - 1) / 2 lies.
%! k = 1.5 ./ [1.1 0.9 1.3];
%! assert(M(1:3, 4)', (A(1:3, 1:3) * ((k - 1) / 2)' + A(1:3, 4))', 1e-4);
%! only = zorpize(single(img), A, model, o);
%! assert(isequal(only, labels));

%!test
%! % The console: verbose off prints nothing; lowmem shows in the banner and the hint.
%! out = evalc('zorpize(int16(img), A, model, opts);');
%! assert(out, '');
%! o = opts;
%! o.verbose = true;
%! o.lowmem = true;
%! o.thread = 2;
%! out = evalc('zorpize(int16(img), A, model, o);');
%! assert(! isempty(strfind(out, '[zorpize]  v0.2.0  device=cpu  threads=2  no-arena  lowmem')), out);
%! assert(! isempty(strfind(out, '[hint]     lowmem preset applied (opts.lowmem=true)')), out);
%! assert(! isempty(strfind(out, '[infer]    image (Z,Y,X)')), out);
%! assert(! isempty(strfind(out, 'patch (32,32,24)  step 0.50')), out);
%! assert(! isempty(strfind(out, '[weight]   1/1  ')), out);
%! assert(! isempty(strfind(out, '[tile]     [')), out);

%!test
%! % The image class is checked only after every model was resolved.
%! setenv('ZORPIZE_CACHE_DIR', fullfile(tempdir(), 'zorpize-seg-cache'));
%! setenv('ZORPIZE_WEIGHTS_BASE_URL', 'file:///nonexistent/zorpize/');
%! try
%!   zorpize(img > 0, A, {model, 'missing_fp32.mnn'}, opts);
%!   error('test:noerror', 'expected an error');
%! catch err
%!   assert(err.identifier, 'zorpize:runtime');
%! end
%! try
%!   zorpize(img > 0, A, model, opts);
%!   error('test:noerror', 'expected an error');
%! catch err
%!   assert(err.identifier, 'zorpize:dtype');
%!   assert(err.message, 'zorpize: img dtype not supported (try double, single, int16, etc.)');
%! end

%!test
%! % A real scan (NIfTI-1, big-endian int16, 2 mm, mirrored x): labelled without error, and
%! % the same labels when its axes are stored permuted.
%! file = '/usr/lib/python3/dist-packages/nibabel/tests/data/anatomical.nii';
%! fid = fopen(file, 'r', 'ieee-le');
%! if fread(fid, 1, 'int32') != 348
%!   fclose(fid);
%!   fid = fopen(file, 'r', 'ieee-be');
%! end
%! fseek(fid, 40, 'bof');
%! dim = fread(fid, 8, 'int16')';
%! fseek(fid, 70, 'bof');
%! datatype = fread(fid, 2, 'int16')';
%! fseek(fid, 108, 'bof');
%! offset = fread(fid, 1, 'float32');
%! fseek(fid, 280, 'bof');
%! srow = reshape(fread(fid, 12, 'float32'), 4, 3)';
%! fseek(fid, offset, 'bof');
%! n = dim(2:4);
%! vol = reshape(fread(fid, prod(n), 'int16=>int16'), n);
%! fclose(fid);
%! assert(datatype(1), 4);
%! A = [srow; 0 0 0 1];
%! labels = zorpize(vol, A, model, opts);
%! assert(class(labels), 'uint8');
%! assert(size(labels), n);
%! P = permute(vol, [3 1 2]);
%! AP = [A(1:3, [3 1 2]), A(1:3, 4); 0 0 0 1];
%! labelsP = zorpize(P, AP, model, opts);
%! assert(isequal(labelsP, permute(labels, [3 1 2])));

%!test
%! % The GPU memory probe reads the first line of nvidia-smi's answer: 7000 MiB free makes the
%! % GPU both tight and small, so the preset patch is 128x128x96 (the device falls back to the CPU).
%! dir = tempname();
%! mkdir(dir);
%! fid = fopen(fullfile(dir, 'nvidia-smi'), 'w');
%! fprintf(fid, '#!/bin/sh\necho 7000\necho 100\n');
%! fclose(fid);
%! chmod = @(f) system(sprintf('chmod +x "%s"', f));
%! chmod(fullfile(dir, 'nvidia-smi'));
%! old_path = getenv('PATH');
%! setenv('PATH', [dir ':' old_path]);
%! o = rmfield(opts, 'patch');
%! o.compute = 'auto';
%! o.verbose = true;
%! o.thread = 32;
%! unwind_protect
%!   out = evalc('labels = zorpize(int16(img), A, model, o);');
%! unwind_protect_cleanup
%!   setenv('PATH', old_path);
%!   confirm_recursive_rmdir(false, 'local');
%!   rmdir(dir, 's');
%! end_unwind_protect
%! assert(! isempty(strfind(out, 'device=auto  threads=32')), out);
%! assert(isempty(strfind(out, '(auto)')), out);
%! assert(! isempty(strfind(out, 'lowmem preset applied (memory-tight host detected)')), out);
%! assert(! isempty(strfind(out, 'patch (128,128,96)')), out);
%! assert(size(labels), size(img));

%!test
%! % Upsample on a small block image whose extents, voxel sizes and box corner differ along every
%! % axis, so that any exchanged axis shows: the console line, the output's axes, the placed box.
%! blk = zeros(10, 8, 6, 'single');
%! blk(3:6, 2:5, 5:6) = 1;  % box corner (x, y, z) = (2, 1, 4) in voxels counted from 0
%! B = [diag([1.5 1.2 0.9]), [4; -3; 2]; 0 0 0 1];
%! o = struct('patch', [8 8 8], 'compute', 'cpu', 'upsample', true, 'spacing', 0.75, 'classes', 'spm');
%! out = evalc('[lab, M] = zorpize(blk, B, model, o);');
%! line = '[upsample] full canonical at 0.750 mm  (Z,Y,X) (7,13,20)  bbox lo (5,2,4)';
%! assert(! isempty(strfind(out, line)), out);
%! assert(size(lab), [20 13 7]);
%! assert(M(1:3, 4)', [3.625 -3.225 1.925], 1e-5);
%! % The working grid of the box (X 8, Y 6, Z 2 voxels) sits at (4, 2, 5); the rest is background.
%! inside = false(size(lab));
%! inside(5:12, 3:8, 6:7) = true;
%! assert(all(lab(! inside) == 5));
%! % Without upsample a second output is never made: asking for it is refused before the work.
%! o.upsample = false;
%! o.verbose = false;
%! try
%!   [lab, M] = zorpize(blk, B, model, o);
%!   error('test:noerror', 'expected an error');
%! catch err
%!   assert(err.identifier, 'zorpize:nlhs');
%!   assert(err.message, 'zorpize: a second output (the grid affine) needs opts.upsample = true');
%! end
