% Gateway of the module: the backend query, the usage error, the order of the argument checks
% and their identifiers and messages. Octave prefixes an error message with the function name.

%!function check_error(f, id, msg)
%!  try
%!    f();
%!  catch err
%!    assert(err.identifier, id);
%!    if nargin > 2
%!      assert(err.message, ['zorpize: ' msg]);
%!    end
%!    return;
%!  end
%!  error('test:noerror', 'expected the error %s', id);
%!endfunction

%!function check_error_contains(f, id, part)
%!  try
%!    f();
%!  catch err
%!    assert(err.identifier, id);
%!    assert(! isempty(strfind(err.message, part)), ['message was: ' err.message]);
%!    return;
%!  end
%!  error('test:noerror', 'expected the error %s', id);
%!endfunction

%!shared usage, img, A, models
%! usage = sprintf(['Usage: labels = zorpize(img, affine, models, [opts])\n' ...
%!                  '       backend = zorpize(''backend'')\n' ...
%!                  'See `help zorpize` for details.']);
%! img = zeros(4, 5, 6, 'int16');
%! A = eye(4);
%! % A path that does not exist and cannot be fetched: a valid call then ends in the model store.
%! models = fullfile(tempdir(), 'zorpize-test-none', 'x.mnn');

%!test
%! unsetenv('CUDA_DEVICE_ORDER');
%! assert(zorpize('backend'), 'mnn');
%! assert(getenv('CUDA_DEVICE_ORDER'), 'PCI_BUS_ID');
%! [a, b] = deal(zorpize('backend'), 1);
%! assert(a, 'mnn');

%!test
%! % A value that is set, even empty, is left alone.
%! setenv('CUDA_DEVICE_ORDER', 'FASTEST_FIRST');
%! zorpize('backend');
%! assert(getenv('CUDA_DEVICE_ORDER'), 'FASTEST_FIRST');
%! unsetenv('CUDA_DEVICE_ORDER');

%!test
%! check_error(@() zorpize('Backend'), 'zorpize:nrhs', usage);
%! check_error(@() zorpize(3), 'zorpize:nrhs', usage);
%! check_error(@() zorpize(img, A), 'zorpize:nrhs', usage);
%! check_error(@() zorpize(), 'zorpize:nrhs', usage);

%!test
%! % The image shape is checked before the affine is looked at.
%! check_error(@() zorpize(zeros(4, 5), 'bad', 3), 'zorpize:img', 'img must be a 3D array');
%! check_error(@() zorpize(zeros(4, 5, 1), A, []), 'zorpize:img', 'img must be a 3D array');
%! check_error(@() zorpize(zeros(2, 2, 2, 2), A, []), 'zorpize:img', 'img must be a 3D array');
%! check_error(@() zorpize(zeros(0, 5, 6), A, []), 'zorpize:img');

%!test
%! % The affine is checked before the models, and the models before the options.
%! check_error(@() zorpize(img, int16(ones(3, 5)), 3), 'zorpize:affine', 'affine must be 3x4 or 4x4 (got 3x5)');
%! check_error(@() zorpize(img, int16(ones(3, 4)), 3), 'zorpize:affine', 'affine must be single or double');
%! check_error(@() zorpize(img, complex(eye(4), 1), 3), 'zorpize:affine', 'affine must be real');
%! check_error(@() zorpize(img, ones(4, 4, 2), 3), 'zorpize:affine', 'affine must be a 2D matrix');
%! check_error(@() zorpize(img, sparse(eye(4)), 3), 'zorpize:affine', 'affine must be single or double');
%! check_error(@() zorpize(img, A, 3, []), 'zorpize:models', ...
%!             'models must be a char array, cellstr, or [] for default');
%! check_error(@() zorpize(img, A, {'x', 3}), 'zorpize:type', 'expected a char array');
%! check_error(@() zorpize(img, A, models, []), 'zorpize:opts', 'opts must be a struct');

%!test
%! % Argument errors from the options keep their own identifiers.
%! check_error(@() zorpize(img, A, models, struct('classes', 'Spm')), 'zorpize:opts', ...
%!             'opts.classes string must be ''spm'' (got ''Spm'')');
%! check_error(@() zorpize(img, A, models, struct('patch', int32([1 2 3]))), 'zorpize:patch', ...
%!             'opts.patch must be a [pz, py, px] double vector');
%! check_error(@() zorpize(img, A, models, struct('cudnn_algo', 'fast')), 'zorpize:cudnn_algo', ...
%!             'opts.cudnn_algo must be ''default'' | ''heuristic'' | ''exhaustive''');
%! check_error(@() zorpize(img, A, models, struct('tpm_t', 0)), 'zorpize:tpm_t', 'opts.tpm_t must be > 0');

%!test
%! % The device text fails as a run-time error with the standard conversion's texts.
%! check_error(@() zorpize(img, A, models, struct('gpu', 'abc')), 'zorpize:runtime', 'invalid stoi argument');
%! check_error(@() zorpize(img, A, models, struct('gpu', '99999999999')), 'zorpize:runtime', ...
%!             'stoi argument out of range');

%!test
%! % Valid calls pass the gateway: with the default model list, an empty options struct array,
%! % and a fifth argument, each ends later, in the model store or the stages, as a run-time error.
%! setenv('ZORPIZE_CACHE_DIR', fullfile(tempdir(), 'zorpize-test-cache'));
%! setenv('ZORPIZE_WEIGHTS_BASE_URL', 'file:///nonexistent/zorpize/');
%! fetch = 'could not find or fetch model: ';
%! check_error_contains(@() zorpize(img, A, models), 'zorpize:runtime', [fetch models]);
%! check_error_contains(@() zorpize(img, A, models, struct('a', {})), 'zorpize:runtime', fetch);
%! check_error_contains(@() zorpize(img, A, models, struct(), 'ignored', 7), 'zorpize:runtime', fetch);
%! check_error_contains(@() zorpize(img, single(A(1:3, :)), models, struct('verbose', false)), ...
%!                      'zorpize:runtime', fetch);
%! % The empty model list stands for the default model.
%! check_error_contains(@() zorpize(img, A, {}), 'zorpize:runtime', [fetch 'fold_0_fp32.mnn']);
%! check_error_contains(@() zorpize(img, A, ''), 'zorpize:runtime', [fetch 'fold_0_fp32.mnn']);
%! check_error(@() zorpize(img, A, {''}), 'zorpize:runtime', 'empty model spec');

%!test
%! % Verbose off: the gateway prints nothing.
%! out = evalc('try, zorpize(img, A, models, struct(''verbose'', 0)); catch, end');
%! assert(out, '');

%!test
%! % A working grid far beyond any memory (4 mm at 2.52e-6 mm: about 4e18 samples) is refused
%! % before anything is allocated, with the option to change.
%! demo = fullfile(getenv('ZORP_SOURCE_DIR'), 'scripts', 'demo', 'tiny_unet_fp32.mnn');
%! o = struct('spacing', 2.52e-6, 'verbose', false, 'compute', 'cpu');
%! check_error_contains(@() zorpize(ones(4, 4, 4), A, demo, o), 'zorpize:runtime', ...
%!                      'working grid 1587302x1587302x1587302 at opts.spacing=2.52e-06 mm');
