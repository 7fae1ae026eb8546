% What users meet with real scans and machines: masked scans, models that do not load, calls
% too large for the memory, misuse caught before the work, and Ctrl-C.

%!function msg = error_of(f)
%!  msg = '';
%!  try
%!    f();
%!  catch err
%!    msg = [err.identifier ' | ' err.message];
%!  end
%!endfunction

%!function two_outputs(img, A, model, o)
%!  [lab, M] = zorpize(img, A, model, o);
%!endfunction

%!function three_outputs(img, A, model, o)
%!  [lab, M, X] = zorpize(img, A, model, o);
%!endfunction

%!function mib = resident_mib()
%!  status = fileread('/proc/self/status');
%!  mib = str2double(regexp(status, 'VmRSS:\s+(\d+)', 'tokens', 'once'){1}) / 1024;
%!endfunction

%!function mib = available_mib()
%!  info = fileread('/proc/meminfo');
%!  mib = str2double(regexp(info, 'MemAvailable:\s+(\d+)', 'tokens', 'once'){1}) / 1024;
%!endfunction

%!function assert_has(text, part)
%!  assert(! isempty(strfind(text, part)), sprintf('"%s" not in:\n%s', part, text));
%!endfunction

%!shared model, img, truth, A, opts
%! model = fullfile(getenv('ZORP_SOURCE_DIR'), 'scripts', 'demo', 'tiny_unet_fp32.mnn');
%! [img, truth] = zorpize_phantom([40 36 32], 5);
%! A = [diag([1.1 0.9 1.2]), [-20; 15; 3]; 0 0 0 1];
%! opts = struct('patch', [32 32 24], 'compute', 'cpu', 'verbose', false);

%!test
%! % A scan masked with NaN (or holding infinities) outside the head is labelled like the same
%! % scan with 0 there: non-finite voxels are background, in the crop and in the statistics.
%! base = zorpize(img, A, model, opts);
%! assert(isequal(zorpize(img, A, model', opts), base));  % a column of characters names it too
%! for c = {{NaN, @double}, {-Inf, @double}, {Inf, @single}}
%!   masked = c{1}{2}(img);
%!   masked(img == 0) = c{1}{1};
%!   assert(isequal(zorpize(masked, A, model, opts), base), sprintf('fill %g', c{1}{1}));
%! end
%! o = opts;
%! o.tpm = true;
%! masked = img;
%! masked(img == 0) = NaN;
%! p = zorpize(masked, A, model, o);
%! assert(all(isfinite(p(:))));
%! assert(isequal(p, zorpize(img, A, model, o)));

%!test
%! % Misuse is refused before any model is looked for or any work is done (the models named
%! % here exist nowhere).
%! setenv('ZORPIZE_WEIGHTS_BASE_URL', 'file:///nonexistent/zorpize/');
%! o = opts;
%! o.upsample = false;
%! msg = error_of(@() two_outputs(img, A, 'nowhere_fp32.mnn', o));
%! assert(msg, 'zorpize:nlhs | zorpize: a second output (the grid affine) needs opts.upsample = true');
%! o.upsample = true;
%! msg = error_of(@() three_outputs(img, A, 'nowhere_fp32.mnn', o));
%! assert(msg, 'zorpize:nlhs | zorpize: at most two outputs: the labels, and with opts.upsample the grid affine');
%! two = ['fold_0_fp32.mnn'; 'fold_1_fp32.mnn'];
%! for models = {two, {two}, reshape('abcd', 1, 2, 2)}
%!   msg = error_of(@() zorpize(img, A, models{1}, opts));
%!   assert_has(msg, 'zorpize:models | zorpize: a model given as a char array must be a single row of text');
%! end
%! assert_has(error_of(@() zorpize(img, A, two, opts)), '(got a 2x15 char array)');
%! % A class count no model can have is named as such, not taken for a lack of memory.
%! o = opts;
%! o.classes = 1e6;
%! assert_has(error_of(@() zorpize(img, A, model, o)), 'num_classes=1000000 is out of range (1 to 256)');

%!test
%! % A file in the model cache that does not load names the file, the reason and the remedy.
%! cache = tempname();
%! mkdir(fullfile(cache, 'mnn_n3d'));
%! bad = fullfile(cache, 'mnn_n3d', 'fold_7_fp32.mnn');
%! fid = fopen(bad, 'w');
%! fwrite(fid, repmat('<html>sign in</html>', 1, 20));
%! fclose(fid);
%! setenv('ZORPIZE_CACHE_DIR', cache);
%! msg = error_of(@() zorpize(img, A, 'fold_7_fp32.mnn', opts));
%! setenv('ZORPIZE_CACHE_DIR', '');
%! confirm_recursive_rmdir(false, 'local');
%! rmdir(cache, 's');
%! assert_has(msg, ['zorpize:runtime | zorpize: MNN: failed to load model: ' bad ...
%!                  ' (the file is not a valid model (flatbuffers verification failed))']);
%! assert_has(msg, ['delete ' bad ' and the next call downloads it again']);
%! % A model given by its path is named with its reason too, without the cache remedy.
%! msg = error_of(@() zorpize(img, A, tempdir(), opts));
%! assert_has(msg, '(it is not a regular file)');
%! assert(isempty(strfind(msg, 'delete')), msg);

%!test
%! % Calls far beyond the memory are refused before they allocate, naming both figures and the
%! % options to change. Run in a child octave-cli under an address-space cap, so that a missing
%! % refusal fails with an allocation error instead of exhausting the machine.
%! cli = getenv('ZORP_OCTAVE_CLI');
%! % The low-memory preset is offered only where it would shrink the patch: none given, and the
%! % preset not applied already (asked for, or a host with 14335 MiB or less available).
%! plain = ' MB are available. Use a smaller opts.patch, a larger opts.spacing.';
%! or_lowmem = ' MB are available. Use a smaller opts.patch, a larger opts.spacing, or opts.lowmem=true.';
%! [~, kib] = system('awk ''/^MemAvailable:/ {print $2}'' /proc/meminfo');
%! if (str2double(kib) / 1024 <= 14335)
%!   or_lowmem = plain;
%! end
%! cases = {'struct(''patch'', [1024 1024 1024], ''compute'', ''cpu'', ''verbose'', false)', ...
%!          'opts.patch=[1024 1024 1024]', plain; ...
%!          'struct(''spacing'', 0.05, ''compute'', ''cpu'', ''verbose'', false)', ...
%!          'working grid 1280x1280x1280 at opts.spacing=0.05 mm', or_lowmem; ...
%!          'struct(''spacing'', 0.05, ''lowmem'', true, ''compute'', ''cpu'', ''verbose'', false)', ...
%!          'working grid 1280x1280x1280 at opts.spacing=0.05 mm', plain; ...
%!          'struct(''patch'', [2147483647 2147483647 2147483647], ''compute'', ''cpu'', ''verbose'', false)', ...
%!          'opts.patch=[2147483647 2147483647 2147483647]', plain};
%! for k = 1:rows(cases)
%!   code = sprintf(['addpath(''%s''); try; zorpize(rand(64, 64, 64) + 1, eye(4), ''%s'', %s); ' ...
%!                   'disp(''no error''); catch err; disp(err.message); end'], ...
%!                  getenv('ZORP_MEX_DIR'), model, cases{k, 1});
%!   [status, out] = system(sprintf('prlimit --as=%d %s --norc --no-gui --quiet --eval "%s" 2>&1', ...
%!                                  6 * 2^30, cli, code));
%!   assert(status, 0, out);
%!   assert_has(out, 'not enough memory for this call: it needs about ');
%!   assert(isempty(strfind(out, 'about -')), out);  % figures beyond any machine keep their sign
%!   assert_has(out, cases{k, 2});
%!   assert_has(out, cases{k, 3});
%! end

%!test
%! % Probabilities at the input's resolution pass through a box of every class's scores beside
%! % the output: a call that would fit only without that box is refused before the work. The
%! % child octave-cli sees 1000 MB available through a /proc/meminfo of its own (in a mount
%! % namespace of its own); the test is skipped where no such namespace or mount can be made.
%! [status, ~] = system('unshare -m true 2>/dev/null');
%! if status != 0
%!   return;
%! end
%! work = tempname();
%! mkdir(work);
%! info = regexprep(fileread('/proc/meminfo'), 'MemAvailable:\s+\d+ kB', 'MemAvailable:    1024000 kB');
%! files = {'meminfo', info; ...
%!          'call.m', sprintf(['addpath(''%s'');\ntry\n  zorpize(single(rand(250, 200, 200)) + 1, eye(4), ''%s'', ' ...
%!                             'struct(''tpm'', true, ''spacing'', 4, ''patch'', [32 32 32], ''compute'', ''cpu'', ' ...
%!                             '''verbose'', false));\n  disp(''no error'');\ncatch err\n  disp(err.message);\nend\n'], ...
%!                            getenv('ZORP_MEX_DIR'), model); ...
%!          'run.sh', sprintf('mount --bind %s/meminfo /proc/meminfo || exit 3\nexec %s --norc --no-gui --quiet %s/call.m\n', ...
%!                            work, getenv('ZORP_OCTAVE_CLI'), work)};
%! for k = 1:rows(files)
%!   fid = fopen(fullfile(work, files{k, 1}), 'w');
%!   fputs(fid, files{k, 2});
%!   fclose(fid);
%! end
%! [status, out] = system(sprintf('unshare -m sh %s/run.sh 2>&1', work));
%! confirm_recursive_rmdir(false, 'local');
%! rmdir(work, 's');
%! if status == 3  % the namespace allows no mounts
%!   return;
%! end
%! assert(status, 0, out);
%! assert_has(out, 'not enough memory for this call: it needs about ');
%! assert_has(out, 'working grid 50x50x63 at opts.spacing=4 mm');

%!test
%! % Voxel sizes so far from opts.spacing that the output grid's affine leaves single precision
%! % are refused before the work.
%! o = opts;
%! o.upsample = true;
%! msg = error_of(@() two_outputs(img, diag([1e-39 1e-39 1e-39 1]), model, o));
%! assert_has(msg, 'zorpize:runtime | zorpize: opts.upsample: the output grid has no finite affine');

%!test
%! % Ctrl-C during inference (console off and on) and during a stalled download: the call ends
%! % within seconds as an interrupt, with no curl and no temporary file left.
%! driver = fullfile(getenv('ZORP_SOURCE_DIR'), 'tests', 'octave', 'interrupt_driver.py');
%! work = tempname();
%! mkdir(work);
%! [status, out] = system(sprintf('python3 %s %s %s %s %s 2>&1', driver, getenv('ZORP_OCTAVE_CLI'), ...
%!                                getenv('ZORP_MEX_DIR'), model, work));
%! confirm_recursive_rmdir(false, 'local');
%! rmdir(work, 's');
%! assert(status, 0, out);

%!test
%! % What a call keeps for the next one (its sessions' storage and its large buffers) goes back
%! % to the system when the module is cleared, and at the end of the call with opts.lowmem.
%! big = zorpize_phantom([160 160 120], 11);
%! o = opts;
%! o.patch = [64 64 48];
%! labels = zorpize(int16(big), eye(4), model, o);
%! kept = resident_mib();
%! available = available_mib();
%! clear zorpize
%! cleared = resident_mib();
%! % The call keeps its storage only while more than 14335 MiB stay available; around that
%! % figure (other processes move it) nothing is asserted.
%! if available > 15360
%!   assert(kept - cleared > 150, sprintf('resident %.0f MiB after the call, %.0f after clear', kept, cleared));
%! elseif available < 13312
%!   assert(kept - cleared < 50, sprintf('resident %.0f MiB after the call, %.0f after clear', kept, cleared));
%! end
%! o.lowmem = true;
%! assert(isequal(zorpize(int16(big), eye(4), model, o), labels));
%! after = resident_mib();
%! clear zorpize
%! assert(after - resident_mib() < 50, sprintf('resident %.0f MiB after a lowmem call', after));
